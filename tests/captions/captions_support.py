"""Runs worker-captions and reads back what it writes, for the suites of
tests/captions."""

import html
import json
import os
import re
import subprocess

CAPTIONS = os.environ["WORKER_CAPTIONS_BIN"]
# Long enough for any run here; a hang fails long before ctest's limit.
TIMEOUT_SECONDS = 30


def run_captions(args, stdin=b"", **kwargs):
    return subprocess.run([CAPTIONS, *args], input=stdin, capture_output=True,
                          timeout=TIMEOUT_SECONDS, **kwargs)


def jsonl(*lines):
    """The bytes of JSON lines, each ended by a line feed."""
    return b"".join(json.dumps(line, ensure_ascii=False).encode() + b"\n" for line in lines)


def line(end, *words):
    """A transcript line; each word is (text, start, end) in seconds."""
    return {"end": end, "words": [{"end": e, "start": s, "text": t} for t, s, e in words]}


TIME = r"(\d{2,}):(\d{2}):(\d{2})[,.](\d{3})"
TIMING = re.compile(TIME + r" --> " + TIME + r"$")
INLINE_TIME = re.compile(r"<" + TIME + r">")


def millis(hours, minutes, seconds, ms):
    return ((int(hours) * 60 + int(minutes)) * 60 + int(seconds)) * 1000 + int(ms)


def timing(text):
    match = TIMING.match(text)
    if not match:
        raise AssertionError(f"not a timing line: {text!r}")
    g = match.groups()
    return millis(*g[:4]), millis(*g[4:])


def parse_srt(text):
    """The cues of SubRip text as (start ms, end ms, text), checking the numbers."""
    cues = []
    for number, block in enumerate(filter(None, text.split("\n\n")), 1):
        lines = block.split("\n")
        if lines[0] != str(number):
            raise AssertionError(f"cue {number} numbered {lines[0]!r}")
        start, end = timing(lines[1])
        cues.append((start, end, "\n".join(lines[2:])))
    return cues


def parse_vtt(text):
    """The cues of our WebVTT as (start ms, end ms, text as shown, [inline times in ms])."""
    if not text.startswith("WEBVTT\n\n"):
        raise AssertionError(f"no WebVTT header: {text[:40]!r}")
    cues = []
    for block in filter(None, text[len("WEBVTT\n\n"):].split("\n\n")):
        lines = block.split("\n")
        start, end = timing(lines[0])
        raw = "\n".join(lines[1:])
        times = [millis(*m.groups()) for m in INLINE_TIME.finditer(raw)]
        shown = html.unescape(INLINE_TIME.sub("", raw))
        cues.append((start, end, shown, times))
    return cues
