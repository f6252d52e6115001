"""What the worker does with the engine, for a decoder outside it that is
to do the same (python_api_decode.py): which network files it loads, the
engine calls its schedule makes of the windows, and how it forms words from
a window's tokens. Pure; tests/bench/worker_mirror_test.py checks it."""

import os
import sys

# The worker's own rule for a model folder, so that the two cannot part.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "batch"))
from worker_batch.model import model_files  # noqa: E402


def network_file(model_dir, net):
    """The file of the network that the worker loads, None when there is none."""
    return model_files(model_dir)[net]


def engine_calls(window_count, per_call, per_group):
    """The worker's engine calls, as ranges of window indices in the order
    they are begun: each group of per_group consecutive windows in calls of
    per_call, a group's last call shorter; no call spans two groups."""
    calls = []
    for group in range(0, window_count, per_group):
        end = min(group + per_group, window_count)
        calls += [range(first, min(first + per_call, end)) for first in range(group, end, per_call)]
    return calls


def words_of_tokens(tokens, times=None):
    """A window's words as the worker forms them from the engine's tokens: a
    token that begins with a space, or the window's first, opens a word; the
    others join the word before. (The engine's text joins some scripts' words
    without a space, so it cannot be split back into the worker's words.)
    With times, (start, end) of each token, the words are {"text", "start",
    "end"}: the first token's start and the last one's end."""
    words, spans = [], []
    for i, token in enumerate(tokens):
        trimmed = token.lstrip()
        if not trimmed:
            continue
        if token.startswith(" ") or not words:
            words.append(trimmed)
            spans.append(list(times[i]) if times is not None else None)
        else:
            words[-1] += trimmed
            if times is not None:
                spans[-1][1] = times[i][1]
    if times is None:
        return words
    return [{"text": text, "start": start, "end": end} for text, (start, end) in zip(words, spans)]
