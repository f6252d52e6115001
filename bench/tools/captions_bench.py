"""The captions section of run_benchmarks.py: worker-captions over 24 hours
of transcript lines in each format, its peak memory against 1 hour of them,
and how long after a line of a live pipe its first cue comes out.

The lines are made here in the worker's own format (keys in byte order, the
shortest digits of each time, float32 times as the engine gives), 2.5 words a
second in lines of 75 s, the groups of three windows a one-processor worker
writes, with a comma every fifth word and a full stop every twelfth. The live
pipe is measured twice: lines written one every 0.5 s by this script, and the
real worker on minutes5.wav, its lines relayed as they come. Each time is
taken when this script has written a line to worker-captions and when a
whole cue has come back. Peak memory is measured apart from the timed runs,
through GNU time.
"""

import json
import os
import select
import subprocess
import sys
import threading
import time
import numpy as np

from measuring import all_cpus, interleaved, timed
from tables import row, spread, table

WORDS_PER_SECOND = 2.5
LINE_SECONDS = 75.0
VOCABULARY = ("the", "worker", "reads", "every", "window", "and", "writes", "its", "words", "with",
              "their", "times", "considerably", "later", "日本語", "мир")
FORMATS = (["--format", "srt"], ["--format", "vtt"], ["--format", "vtt", "--words"], ["--format", "txt"])
PACED_LINE_SECONDS = 0.5


def engine_time(seconds):
    return float(np.float32(seconds))


def transcript_lines(hours):
    """The lines of `hours` of speech, as bytes, the ready line first."""
    out = [b'{"ready":true}\n']
    step = 1.0 / WORDS_PER_SECOND
    total = int(hours * 3600 * WORDS_PER_SECOND)
    per_line = int(LINE_SECONDS * WORDS_PER_SECOND)
    for first in range(0, total, per_line):
        words = []
        for i in range(first, min(total, first + per_line)):
            text = VOCABULARY[i % len(VOCABULARY)]
            if i % 12 == 11:
                text += "."
            elif i % 5 == 4:
                text += ","
            start = engine_time(i * step + 0.04)
            words.append({"end": engine_time(i * step + 0.32), "start": start, "text": text})
        end = (first // per_line + 1) * LINE_SECONDS
        out.append(json.dumps({"end": float(end), "words": words}, ensure_ascii=False,
                              separators=(",", ":")).encode() + b"\n")
    return b"".join(out)


def write_lines(ctx, hours):
    path = os.path.join(ctx.data, f"captions-{hours}h.jsonl")
    if not os.path.exists(path):
        with open(path + ".tmp", "wb") as f:
            f.write(transcript_lines(hours))
        os.rename(path + ".tmp", path)
    return path


class CueWatch:
    """worker-captions's standard output read on a thread, with the time the
    first whole cue came."""

    def __init__(self, process):
        self.first_cue = None
        self.out = b""
        self.thread = threading.Thread(target=self.read, args=(process.stdout,), daemon=True)
        self.thread.start()

    def read(self, stream):
        while data := os.read(stream.fileno(), 65536):
            self.out += data
            body = self.out.removeprefix(b"WEBVTT\n\n")
            if self.first_cue is None and b"\n\n" in body:
                self.first_cue = time.monotonic()


def first_cue_delay(ctx, lines):
    """Feeds lines to worker-captions --format vtt, each when the iterator
    yields it; returns (which line the first cue came after, seconds after
    that line was written)."""
    captions = subprocess.Popen([ctx.captions, "--format", "vtt"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
    watch = CueWatch(captions)
    written = []
    for line in lines:
        captions.stdin.write(line)
        captions.stdin.flush()
        written.append(time.monotonic())
        if watch.first_cue is not None:
            break
    deadline = time.monotonic() + 5
    while watch.first_cue is None and time.monotonic() < deadline:
        time.sleep(0.001)
    captions.stdin.close()
    captions.wait()
    watch.thread.join()
    captions.stdout.close()
    if watch.first_cue is None:
        sys.exit("worker-captions wrote no cue")
    index = max(i for i, t in enumerate(written) if t <= watch.first_cue)
    return index, watch.first_cue - written[index]


def paced(data):
    for line in data.splitlines(keepends=True):
        yield line
        time.sleep(PACED_LINE_SECONDS)


def from_worker(ctx):
    worker = subprocess.Popen(["taskset", "-c", "0", ctx.worker, "--model",
                               os.path.join(ctx.data, "models", "plain"), "--ffmpeg", "ffmpeg",
                               os.path.join(ctx.data, "minutes5.wav")], stdout=subprocess.PIPE)
    try:
        while line := worker.stdout.readline():
            yield line
    finally:
        worker.kill()
        worker.wait()
        worker.stdout.close()


def peak_kb(ctx, args, path):
    """The program's own peak RSS, which GNU time reports: a child that this
    script starts directly starts with the script's own peak, which the
    kernel carries across exec."""
    run = subprocess.run(["/usr/bin/time", "-f", "%M", ctx.captions, *args, path],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    return int(run.stderr.split()[-1])


def section_captions(ctx):
    print("## Subtitles: worker-captions over 24 hours of transcript lines\n")
    print(f"Load at the start: `{subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}`\n")
    day, hour = write_lines(ctx, 24), write_lines(ctx, 1)
    words = int(24 * 3600 * WORDS_PER_SECOND)
    print(f"{words} words in {os.path.getsize(day) / 1e6:.0f} MB of lines for 24 h, "
          f"{os.path.getsize(hour) / 1e6:.1f} MB for 1 h; {ctx.runs} interleaved runs each, "
          f"on all processors.\n")
    steps = {}
    for args in FORMATS:
        for path in (day, hour):
            steps[(" ".join(args), path)] = lambda args=args, path=path: timed(
                [ctx.captions, *args, path], all_cpus())
    results = interleaved(steps, ctx.runs)
    peaks = {key: peak_kb(ctx, key[0].split(), key[1]) for key in steps}
    table("format", "24 h: wall s", "24 h: CPU s", "24 h: peak RSS MB", "1 h: wall s",
          "1 h: peak RSS MB")
    for args in FORMATS:
        name = " ".join(args)
        d, h = results[(name, day)], results[(name, hour)]
        row(f"`{name}`", spread([r.wall for r in d], 3), spread([r.cpu for r in d], 3),
            f"{peaks[(name, day)] / 1024:.1f}", spread([r.wall for r in h], 3),
            f"{peaks[(name, hour)] / 1024:.1f}")
    print()
    print("### The first cue of a live pipe\n")
    table("input", "the first cue came after line", "ms after that line was written")
    with open(day, "rb") as f:
        head = b"".join(f.readline() for _ in range(4))
    for name, lines in ((f"lines every {PACED_LINE_SECONDS} s", lambda: paced(head)),
                        ("the worker on minutes5.wav, one processor", lambda: from_worker(ctx))):
        index, delay = first_cue_delay(ctx, lines())
        # Line 0 is the ready line.
        row(name, f"{index} (transcript line {index})", f"{delay * 1000:.1f}")
    print()
