"""Long tone recordings, cheap to make: one 25-second block written again and
again. Each block is tones back to back for 24.8 s, then 0.2 s of digital
silence, the only frames without energy, so the worker cuts every window
in a block's silence and each window holds one block's words. Shared by the
long-input test and the memory benchmark.

Also runs the worker on one and measures its peak resident memory, which
counts ffmpeg too when it was larger (the kernel reports the largest of a
process and the children it reaped)."""

import os
import subprocess

import harness
import expectations
import make_tones

BLOCK_SECONDS = 25.0
TONE_SECONDS = 0.4
TONES_PER_BLOCK = 62  # 24.8 s of sound
BLOCK_FRAMES = int(BLOCK_SECONDS * expectations.RATE)
# Tokens "he", "llo", "world" in turn: no tone repeats the one before it.
TOKENS = (0, 1, 2)


def block_schedule():
    return [(round(i * TONE_SECONDS, 6), TONE_SECONDS, TOKENS[i % len(TOKENS)])
            for i in range(TONES_PER_BLOCK)]


def block_words():
    """The words of one block, which is one window."""
    return [w.text for w in expectations.expected_words(block_schedule(), [(0, BLOCK_FRAMES)],
                                                        tdt=False)]


def write_long_wav(path, seconds, scratch_dir):
    """A WAV of the block repeated for `seconds` (the last block cut short)."""
    block_wav = os.path.join(scratch_dir, "block.wav")
    make_tones.write_tones(block_wav, block_schedule(), BLOCK_SECONDS)
    with open(block_wav, "rb") as f:
        block = f.read()[make_tones.WAV_HEADER_BYTES:]
    os.unlink(block_wav)
    frames = int(round(seconds * expectations.RATE))
    with open(path, "wb") as f:
        f.write(make_tones.wav_header(expectations.RATE, 1, frames))
        whole, rest = divmod(frames, BLOCK_FRAMES)
        for _ in range(whole):
            f.write(block)
        f.write(block[:rest * 2])


def run_measured(args, stdout_path, cpus=harness.ONE_CPU):
    """Runs the worker with its output to a file; returns (status, stderr,
    peak resident memory in KiB)."""
    with open(stdout_path, "wb") as out:
        process = subprocess.Popen(harness.TIED_TO_TEST + harness.worker_command(args, cpus=cpus),
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
        # setpriv and taskset replace themselves with the worker, so this is
        # the worker's usage.
        stderr = process.stderr.read()
        process.stderr.close()
        _, wait_status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(wait_status)
    return process.returncode, stderr, usage.ru_maxrss
