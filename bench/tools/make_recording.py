#!/usr/bin/python3
"""Writes a long tone recording paced like speech, and what the tone model
finds in it.

    make_recording.py OUT.wav SECONDS [--expected OUT.json] [--seed N]
    make_recording.py --count N OUT_DIR SECONDS [--expected DIR] [--seed N]

With --count, N recordings clip-0001.wav ... in OUT_DIR, seeds N, N + 1, ...,
and what the model finds in each as clip-0001.json ... in the --expected folder.

Words are single tones of the tokens that begin a word (so every token is one
word, whatever the cuts), 120 to 320 ms long with 120 to 320 ms between them,
and a pause of 0.4 to 1.5 s every 8 to 20 words: about 2 words a second. Starts and lengths sit on the
model's 40 ms grid, where its timestamps are exact. Deterministic for a seed.
"""

import argparse
import os
import sys

import numpy as np

# The tone tools live with the tests' (tests/tools); found from here, so that
# this runs as written from anywhere, not only from the build with PYTHONPATH.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tests", "tools"))
import make_tones  # noqa: E402
import tone_model as tm  # noqa: E402

GRID = tm.FRAME_SECONDS
# The lone word marker is excluded: the engine shows it as a space, which forms no word.
WORD_TOKENS = [i for i, t in enumerate(tm.TOKENS)
               if t.symbol.startswith(tm.WORD_MARKER) and t.symbol != tm.WORD_MARKER]


def schedule(seconds, seed):
    rng = np.random.default_rng(seed)
    steps = lambda lo, hi: int(rng.integers(round(lo / GRID), round(hi / GRID) + 1))  # noqa: E731
    words_until_pause = lambda: int(rng.integers(8, 21))  # noqa: E731
    tones = []
    t = 5  # in grid steps: 0.2 s
    until_pause = words_until_pause()
    while True:
        length = steps(0.12, 0.32)
        if (t + length) * GRID > seconds - 0.5:
            break
        tones.append((round(t * GRID, 6), round(length * GRID, 6), int(rng.choice(WORD_TOKENS))))
        t += length
        until_pause -= 1
        if until_pause == 0:
            t += steps(0.4, 1.5)
            until_pause = words_until_pause()
        else:
            t += steps(0.12, 0.32)
    return tones


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("seconds", type=float)
    parser.add_argument("--expected", metavar="JSON")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, help="write this many recordings into the folder OUT")
    args = parser.parse_args()
    if args.count is None:
        write(args.out, args.expected, args.seconds, args.seed)
        return
    os.makedirs(args.out, exist_ok=True)
    if args.expected:
        os.makedirs(args.expected, exist_ok=True)
    width = max(4, len(str(args.count)))
    for i in range(args.count):
        name = f"clip-{i + 1:0{width}d}"
        expected = os.path.join(args.expected, name + ".json") if args.expected else None
        write(os.path.join(args.out, name + ".wav"), expected, args.seconds, args.seed + i)


def write(out, expected, seconds, seed):
    tones = schedule(seconds, seed)
    make_tones.write_tones(out, tones, seconds)
    if expected:
        make_tones.write_expected(expected, tones)


if __name__ == "__main__":
    main()
