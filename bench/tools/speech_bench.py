"""The speech section of run_benchmarks.py: real speech whose words are
known (tests/tools/make_speech.py), through the worker and a real model.

Where the worker cuts: on the 60- and 10-minute recordings and the noisy
one, how many of its cuts (show_windows, the worker's own cutter) fall inside a
sentence and how many in a pause, against blind cuts every 30 s. This needs
no model.

With a model (--speech-model DIR, else the first that scripts/fetch-model
can have): the word error rate of the worker against the known text, beside
the engine's Python binding (sherpa-onnx, the worker's engine version)
decoding each sentence alone and decoding blind 30 s windows; every word's
time inside its sentence's span (within TIME_TOLERANCE); the median and 95th
percentile of the difference of word starts against the sentence-alone
decoding shifted by the slice's start; the silences between words inside a
sentence and between sentences, against worker-captions's 1 s long pause; words lost or doubled in the
sentences that a cut falls inside, against the sentence alone.

The scoring functions are pure and tested with made-up results
(tests/speech/speech_bench_test.py)."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path
from statistics import median

ROOT = Path(__file__).resolve().parents[2]
TIME_TOLERANCE = 0.2  # seconds a word may stand outside its sentence's span
BLIND_SECONDS = 30.0
# Sound kept around a sentence decoded alone: within the shortest pause.
ALONE_MARGIN = 0.12
RATE = 16000
sys.path[:0] = [str(ROOT / "tests" / "tools"), str(ROOT / "scripts"), str(ROOT / "bench" / "tools")]


# --- scoring, pure ---------------------------------------------------------

def normal_words(text):
    """Lower case, punctuation stripped; an apostrophe inside a word stays."""
    words = re.sub(r"[^\w']+", " ", text.lower()).split()
    return [w.strip("'") for w in words if w.strip("'")]


def align(ref, hyp):
    """A least-edit alignment of two word lists: (ref index or None, hyp index
    or None) pairs in order; a pair of two indices is a match or a substitution."""
    n, m = len(ref), len(hyp)
    cost = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n + 1):
        cost[i][0] = i
    for j in range(m + 1):
        cost[0][j] = j
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            cost[i][j] = min(cost[i - 1][j - 1] + (ref[i - 1] != hyp[j - 1]), cost[i - 1][j] + 1, cost[i][j - 1] + 1)
    pairs, i, j = [], n, m
    while i or j:
        if i and j and cost[i][j] == cost[i - 1][j - 1] + (ref[i - 1] != hyp[j - 1]):
            pairs.append((i - 1, j - 1))
            i, j = i - 1, j - 1
        elif i and cost[i][j] == cost[i - 1][j] + 1:
            pairs.append((i - 1, None))
            i -= 1
        else:
            pairs.append((None, j - 1))
            j -= 1
    return pairs[::-1]


def edits(ref, hyp):
    """(substitutions, deletions, insertions) of hyp against ref."""
    pairs = align(ref, hyp)
    subs = sum(1 for i, j in pairs if i is not None and j is not None and ref[i] != hyp[j])
    return subs, sum(1 for _, j in pairs if j is None), sum(1 for i, _ in pairs if i is None)


def wer(ref, hyp):
    """Word error rate in percent of the reference's words."""
    return 100.0 * sum(edits(ref, hyp)) / max(len(ref), 1)


def timed_words(words):
    """The worker's words ({"start","end","text"}) as (word, start, end) of
    normal words, a word that normalises to several sharing its times."""
    return [(w, word["start"], word["end"]) for word in words for w in normal_words(word["text"])]


def sentence_of(spans, seconds, tolerance=TIME_TOLERANCE):
    """The index of the span that holds the time within tolerance, or None."""
    for index, span in enumerate(spans):
        if span["start"] - tolerance <= seconds <= span["end"] + tolerance:
            return index
    return None


def by_sentence(spans, words):
    """The timed words of each sentence (by the word's middle), and those of none."""
    groups, outside = [[] for _ in spans], []
    for word in words:
        index = sentence_of(spans, (word[1] + word[2]) / 2)
        (outside if index is None else groups[index]).append(word)
    return groups, outside


def inside_their_spans(spans, words):
    """(words wholly inside their sentence's span within tolerance, all words)."""
    inside = 0
    for word, start, end in words:
        index = sentence_of(spans, (start + end) / 2)
        if index is not None and spans[index]["start"] - TIME_TOLERANCE <= start and \
                end <= spans[index]["end"] + TIME_TOLERANCE:
            inside += 1
    return inside, len(words)


def start_differences(groups, alone_groups):
    """Per matched word (same word, aligned), the worker's start minus the
    sentence-alone start, over all sentences."""
    differences = []
    for worker, alone in zip(groups, alone_groups):
        for i, j in align([w for w, _, _ in alone], [w for w, _, _ in worker]):
            if i is not None and j is not None and alone[i][0] == worker[j][0]:
                differences.append(worker[j][1] - alone[i][1])
    return differences


def word_gaps(groups):
    """(silences between consecutive words of one sentence, silences between
    the last word of a sentence and the first of the next that has words)."""
    within, between, last_end = [], [], None
    for group in groups:
        if not group:
            continue
        if last_end is not None:
            between.append(group[0][1] - last_end)
        within += [b[1] - a[2] for a, b in zip(group, group[1:])]
        last_end = group[-1][2]
    return within, between


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


def cuts_of(windows):
    """The cut times between consecutive windows."""
    return [w["end"] for w in windows[:-1]]


def blind_cuts(seconds, every=BLIND_SECONDS):
    return [every * k for k in range(1, int(seconds // every) + 1) if every * k < seconds]


def placement(spans, cuts):
    """(cuts inside a sentence, cuts in a pause, indices of the sentences cut)."""
    cut = [sentence_of(spans, t, 0.0) for t in cuts]
    inside = [i for i in cut if i is not None]
    return len(inside), len(cut) - len(inside), sorted(set(inside))


def in_sound(samples, spans, cuts, quiet_db=-45.0):
    """How many of the cuts inside a sentence fall where its voice sounds:
    the 20 ms around the cut, in the recording without anything beneath,
    louder than quiet_db below the sentence's loudest 10 ms. The others fall
    in a gap between words."""
    import make_speech
    import numpy as np

    count = 0
    for cut in cuts:
        index = sentence_of(spans, cut, 0.0)
        if index is None:
            continue
        first, last = round(spans[index]["start"] * RATE), round(spans[index]["end"] * RATE)
        loudest = make_speech.frame_energy(samples[first:last]).max()
        at = round(cut * RATE)
        around = samples[max(at - 160, 0):at + 160].astype(np.float64)
        count += bool(np.sqrt(np.mean(around ** 2)) > loudest * 10 ** (quiet_db / 20))
    return count


def lost_and_doubled(cut_sentences, groups, alone_groups):
    """Words the worker lacks (lost) or has more (doubled) than the sentence
    decoded alone, in the sentences a cut falls inside."""
    lost = doubled = 0
    for index in cut_sentences:
        _, deletions, insertions = edits([w for w, _, _ in alone_groups[index]], [w for w, _, _ in groups[index]])
        lost += deletions
        doubled += insertions
    return lost, doubled


# --- running ---------------------------------------------------------------

def recordings():
    """(label, minutes, noise) of the recordings measured."""
    return [("60 minutes", 60, False), ("10 minutes", 10, False), ("10 minutes, noise beneath", 10, True)]


def load_recording(minutes, noise):
    import make_speech

    wav, meta = make_speech.cached_recording(minutes, noise=noise)
    return wav, json.loads(meta.read_text())


def samples_file(wav, folder):
    from measuring import ffmpeg_alone

    raw = Path(folder) / (wav.stem + ".s16le")
    if not raw.is_file():
        # Written aside first, so that a failed decode leaves no file to be taken as done.
        partial = raw.with_name(raw.name + ".partial")
        with open(partial, "wb") as out:
            subprocess.run(ffmpeg_alone(str(wav)), stdout=out, check=True, timeout=600)
        os.replace(partial, raw)
    return raw


def worker_windows(show_windows, raw):
    """The worker's windows of the raw samples as {"start", "end"} in seconds,
    from show_windows' first sample and count of each."""
    out = subprocess.run([show_windows, str(raw)], capture_output=True, text=True, check=True, timeout=600).stdout
    return [{"start": first / RATE, "end": (first + count) / RATE}
            for first, count in json.loads(out)["windows"]]


def find_model(explicit):
    """The model folder to measure with, or (None, why not)."""
    if explicit:
        return Path(explicit), None
    import fetch_model

    folder, failures = fetch_model.first_model()
    return folder, "; ".join(f"{name}: {reason}" for name, _, reason in failures)


def words_of_lines(lines):
    """The words of the worker's lines (JSON objects), after its ready line."""
    return [w for line in lines[1:] for w in line["words"]]


def worker_words(worker, model, wav):
    out = subprocess.run([worker, "--model", str(model), "--ffmpeg", "ffmpeg", str(wav)], capture_output=True,
                         text=True, check=True, timeout=7200).stdout
    return words_of_lines([json.loads(line) for line in out.splitlines()])


class Engine:
    """The engine's Python binding on the same model, the worker's way of
    forming words from tokens."""

    def __init__(self, model, threads):
        import sherpa_onnx

        import fetch_model

        encoder, decoder, joiner, tokens = (str(p) for p in fetch_model.model_files(Path(model)))
        self.recognizer = sherpa_onnx.OfflineRecognizer.from_transducer(
            encoder=encoder, decoder=decoder, joiner=joiner, tokens=tokens, num_threads=threads,
            model_type="nemo_transducer")

    def words(self, samples, offset):
        stream = self.recognizer.create_stream()
        stream.accept_waveform(RATE, samples)
        self.recognizer.decode_stream(stream)
        result = stream.result
        durations = list(getattr(result, "durations", []) or [])
        from worker_mirror import words_of_tokens

        stamps, times = list(result.timestamps), []
        for i in range(len(stamps)):
            start = stamps[i] + offset
            end = start + durations[i] if i < len(durations) else (
                stamps[i + 1] + offset if i + 1 < len(stamps) else start + 0.1)
            times.append((start, end))
        return words_of_tokens(result.tokens[:len(stamps)], times)


def measure_model(ctx, model, engine, wav, samples, meta, windows):
    """engine: an Engine on model; samples: wav's, as section_speech read them."""
    from tables import row, table

    spans = meta["sentences"]
    ref = [w for s in spans for w in normal_words(s["text"])]
    worker = timed_words(worker_words(ctx.worker, model, wav))
    alone_groups = []
    for span in spans:
        first = max(0, round((span["start"] - ALONE_MARGIN) * RATE))
        last = round((span["end"] + ALONE_MARGIN) * RATE)
        alone_groups.append(timed_words(engine.words(samples[first:last], first / RATE)))
    alone = [w for group in alone_groups for w in group]
    blind = []
    for cut in [0.0, *blind_cuts(meta["seconds"])]:
        first = round(cut * RATE)
        blind += timed_words(engine.words(samples[first:first + round(BLIND_SECONDS * RATE)], cut))
    table("decoding", "WER %", "words", "inside their span ±0.2 s")
    for name, words in (("the worker", worker), ("each sentence alone", alone), ("blind 30 s windows", blind)):
        inside, total = inside_their_spans(spans, words)
        row(name, f"{wer(ref, [w for w, _, _ in words]):.2f}", total, f"{inside}/{total}")
    groups, _ = by_sentence(spans, worker)
    differences = [abs(d) for d in start_differences(groups, alone_groups)]
    _, _, cut_sentences = placement(spans, cuts_of(windows))
    lost, doubled = lost_and_doubled(cut_sentences, groups, alone_groups)
    within, between = word_gaps(groups)
    long_pause = 1.0  # worker-captions's rule for a new cue, set on tones
    print(f"\nSilences between the worker's words (worker-captions starts a cue at {long_pause:g} s): inside a "
          f"sentence median {median(within):.2f} s, 99th percentile {percentile(within, 0.99):.2f} s, longest "
          f"{max(within):.2f} s, {sum(g >= long_pause for g in within)} of {len(within)} at {long_pause:g} s or "
          f"more; between sentences median {median(between):.2f} s, {sum(g < long_pause for g in between)} of "
          f"{len(between)} below {long_pause:g} s (the recording's pauses are 0.25-4 s, 70 % below 0.9 s).")
    print(f"\nWord starts against the sentence alone: median {median(differences) * 1000:.0f} ms, "
          f"95th percentile {percentile(differences, 0.95) * 1000:.0f} ms over {len(differences)} words. "
          f"In the {len(cut_sentences)} sentences a cut falls inside: {lost} words lost, {doubled} doubled.\n")


def section_speech(ctx, model=None):
    from tables import row, table

    print("## Real speech: where the cuts fall, and words against what was said\n")
    folder, why = find_model(model or os.environ.get("WORKER_SPEECH_MODEL"))
    if folder is None:
        print(f"No real model could be had ({why}), so no word error rate or word times: "
              f"only where the cuts fall, which needs none.\n")
    show_windows = ctx.show_windows
    print(f"`scripts/bench speech` (bench/tools/speech_bench.py; cuts by `{os.path.relpath(show_windows)}`, "
          f"the worker's cutter)\n")
    import numpy as np

    table("recording", "sentences", "worker's cuts", "in a pause", "inside a sentence", "in a voice's sound",
          "blind 30 s cuts", "in a pause", "inside a sentence", "in a voice's sound")
    measured = []
    for label, minutes, noise in recordings():
        wav, meta = load_recording(minutes, noise)
        raw = samples_file(wav, ctx.out)
        windows = worker_windows(show_windows, raw)
        spans = meta["sentences"]
        samples = np.fromfile(raw, dtype="<i2")
        # The noisy recording's cuts are judged against the same sentences without the noise.
        clean = np.fromfile(samples_file(load_recording(minutes, False)[0], ctx.out), dtype="<i2") if noise \
            else samples
        cells = [label, len(spans)]
        for cuts in (cuts_of(windows), blind_cuts(meta["seconds"])):
            inside, pause, _ = placement(spans, cuts)
            cells += [len(cuts), pause, inside, in_sound(clean, spans, cuts)]
        row(*(str(c) for c in cells))
        measured.append((label, wav, samples, meta, windows))
    print("\nA cut is inside a sentence when it falls between the sentence's first and last audible 10 ms, and "
          "in a voice's sound when, in the recording without anything beneath, the 20 ms around it are louder than "
          "45 dB below the sentence's loudest 10 ms (else it is in a gap between words). The recordings: "
          "tests/tools/make_speech.py (Bible verses, three Piper voices and espeak-ng in turn, pauses of 0.25-4 s; "
          "the noisy one with pink noise and plucked chords beneath, the same sentences at the same times).\n")
    if folder is not None:
        engine = Engine(folder, 2)
        for label, wav, samples, meta, windows in measured:
            print(f"### Words against what was said ({label}, model {folder})\n")
            measure_model(ctx, folder, engine, wav, samples.astype(np.float32) / 32768, meta, windows)
