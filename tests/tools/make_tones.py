#!/usr/bin/python3
"""Writes a 16-bit PCM WAV of pure tones with silence between them.

    make_tones.py [--rate 16000] [--channels 1] [--amplitude 0.3]
                  [--tone START,DURATION,TOKEN]... [--even N] [--expected OUT.json]
                  OUT.wav TOTAL_SECONDS

TOKEN is a token index of tone_model.TOKENS or a frequency written with "hz"
(e.g. 440hz). --even N appends N tones laid out by even_schedule. The file is
written in blocks, so recordings of hours cost little memory.

--expected writes the tokens, timestamps and TDT durations the tone model
gives for the schedule (see write_expected).

From Python: write_tones(path, schedule, total_seconds, rate, channels),
even_schedule(count, ...) -> (schedule, expected), expected_for(tone),
write_expected(path, schedule), read_samples(path) and
wav_header(rate, channels, frames).
"""

import argparse
import bisect
import json
import math
import os
import struct
from typing import NamedTuple, Optional, Sequence

import numpy as np

import tone_model as tm

BLOCK_FRAMES = 1 << 16
# The length of wav_header's header: the samples follow it.
WAV_HEADER_BYTES = 44


class Tone(NamedTuple):
    start: float  # seconds
    duration: float  # seconds
    frequency_hz: float
    token: Optional[int]  # None for a frequency outside the table


class Expected(NamedTuple):
    """What the engine reports for one tone of the tone model."""
    token: int
    text: str  # as the engine shows it
    timestamp: float  # seconds, on the encoder's 40 ms grid
    duration: float  # seconds, TDT only


def as_tone(entry) -> Tone:
    """(start, duration, token index or frequency) -> Tone.

    An int is a token index, a float a frequency in Hz."""
    if isinstance(entry, Tone):
        return entry
    start, duration, what = entry
    if isinstance(what, (int, np.integer)) and not isinstance(what, bool):
        return Tone(float(start), float(duration), tm.frequency(int(what)), int(what))
    freq = float(what)
    return Tone(float(start), float(duration), freq, tm.token_for_frequency(freq))


def expected_for(tone: Tone) -> Expected:
    if tone.token is None:
        raise ValueError(f"{tone.frequency_hz} Hz is no token's tone")
    return Expected(tone.token, tm.token_text(tone.token), tm.expected_timestamp(tone.start),
                    tm.expected_duration(tone.start, tone.duration))


def even_schedule(count: int, first: float = 0.2, spacing: float = 0.6, duration: float = 0.4,
                  tokens: Optional[Sequence[int]] = None):
    """count tones of `duration` s starting at first, first + spacing, ...

    Tokens cycle through `tokens` (default: the whole table in order).
    Returns (schedule, expected), expected being one Expected per tone. Starts
    on multiples of 0.04 s give timestamps equal to the starts."""
    order = list(tokens) if tokens is not None else list(range(tm.VOCAB_SIZE))
    schedule = [as_tone((round(first + i * spacing, 6), duration, order[i % len(order)])) for i in range(count)]
    return schedule, [expected_for(t) for t in schedule]


def end_seconds(schedule) -> float:
    return max((t.start + t.duration for t in map(as_tone, schedule)), default=0.0)


def wav_header(rate: int, channels: int, frames: int) -> bytes:
    data_bytes = frames * channels * 2
    if data_bytes + 36 > 0xFFFFFFFF:
        raise ValueError("recording too long for a WAV file")
    return (b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVE"
            + b"fmt " + struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * 2, channels * 2, 16)
            + b"data" + struct.pack("<I", data_bytes))


def _render(block_start: int, block: np.ndarray, tones, rate: int, amplitude: float):
    """Adds the parts of `tones` that fall into block (frame block_start on)."""
    ramp = max(1, int(round(tm.RAMP_SECONDS * rate)))
    for tone in tones:
        begin = int(round(tone.start * rate))
        length = int(round(tone.duration * rate))
        lo, hi = max(begin, block_start), min(begin + length, block_start + len(block))
        if lo >= hi:
            continue
        n = np.arange(lo - begin, hi - begin, dtype=np.float64)
        # Phase from the tone's own start, so blocks join without a seam.
        wave = np.sin(2.0 * math.pi * tone.frequency_hz * n / rate)
        envelope = np.minimum(1.0, np.minimum((n + 0.5) / ramp, (length - n - 0.5) / ramp))
        envelope = 0.5 - 0.5 * np.cos(math.pi * np.clip(envelope, 0.0, 1.0))
        block[lo - block_start:hi - block_start] += amplitude * envelope * wave


def write_tones(path, schedule, total_seconds: float, rate: int = 16000, channels: int = 1,
                amplitude: float = tm.DEFAULT_AMPLITUDE):
    """Writes the schedule's tones, silence elsewhere, total_seconds long.

    Every channel carries the same signal. Deterministic: the same arguments
    give the same bytes."""
    tones = sorted(map(as_tone, schedule), key=lambda t: t.start)
    if any(t.start < 0 or t.duration <= 0 for t in tones):
        raise ValueError("tones need a start >= 0 and a duration > 0")
    if end_seconds(tones) > total_seconds + 1e-9:
        raise ValueError("a tone ends after the end of the recording")
    frames = int(round(total_seconds * rate))
    starts = [t.start for t in tones]
    longest = max((t.duration for t in tones), default=0.0)
    with open(path, "wb") as f:
        f.write(wav_header(rate, channels, frames))
        for block_start in range(0, frames, BLOCK_FRAMES):
            block = np.zeros(min(BLOCK_FRAMES, frames - block_start), dtype=np.float64)
            # Only tones starting in [block - longest tone, block end] can reach it.
            lo = bisect.bisect_left(starts, block_start / rate - longest - 1.0)
            hi = bisect.bisect_right(starts, (block_start + len(block)) / rate + 1.0)
            _render(block_start, block, tones[lo:hi], rate, amplitude)
            pcm = np.clip(np.round(block * 32767.0), -32768, 32767).astype("<i2")
            if channels > 1:
                pcm = np.repeat(pcm, channels)
            f.write(pcm.tobytes())


def write_expected(path, schedule):
    """Writes what the engine reports for the schedule as JSON: "tokens"
    (texts as the engine shows them), "timestamps" and "durations" (TDT)."""
    expected = [expected_for(t) for t in sorted(map(as_tone, schedule), key=lambda t: t.start)]
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"tokens": [e.text for e in expected], "timestamps": [e.timestamp for e in expected],
                   "durations": [e.duration for e in expected]}, f, ensure_ascii=False)
        f.write("\n")


def read_samples(path):
    """Mono float samples (int16 / 32768) and the rate of a file written here."""
    with open(path, "rb") as f:
        data = f.read()
    channels, rate = struct.unpack("<HI", data[22:28])
    pcm = np.frombuffer(data, dtype="<i2", offset=WAV_HEADER_BYTES)
    return pcm.reshape(-1, channels)[:, 0].astype(np.float32) / 32768.0, rate


def _parse_tone(text: str):
    try:
        start, duration, what = text.split(",")
        what = what.strip().lower()
        value = float(what[:-2]) if what.endswith("hz") else int(what)
        return (float(start), float(duration), value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected START,DURATION,TOKEN or START,DURATION,FREQhz: {text!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--channels", type=int, default=1)
    parser.add_argument("--amplitude", type=float, default=tm.DEFAULT_AMPLITUDE)
    parser.add_argument("--tone", type=_parse_tone, action="append", default=[])
    parser.add_argument("--even", type=int, default=0, metavar="N")
    parser.add_argument("--expected", metavar="JSON", help="also write what the engine should report")
    parser.add_argument("out")
    parser.add_argument("total_seconds", type=float)
    args = parser.parse_args()
    schedule = list(args.tone)
    if args.even:
        schedule += even_schedule(args.even)[0]
    for path in (args.out, args.expected):
        if path and os.path.dirname(path):
            os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        write_tones(args.out, schedule, args.total_seconds, args.rate, args.channels, args.amplitude)
        if args.expected:
            write_expected(args.expected, schedule)
    except ValueError as e:
        parser.error(str(e))


if __name__ == "__main__":
    main()
