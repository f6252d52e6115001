"""A three-hour recording transcribes completely, and the worker's memory
does not grow with the length of its input (checked loosely here; the
figures come from tests/faults/memory_bench.py)."""

import json
import os

import harness

import faults_support as fs
import long_media

THREE_HOURS = 3 * 3600.0
THREE_MINUTES = 180.0
BLOCKS = int(THREE_HOURS / long_media.BLOCK_SECONDS)
# One worker, batch 1: a line after every third window, one window a block.
WINDOWS_PER_LINE = 3
# Loose: the difference measured is well under this.
MEMORY_MARGIN_KIB = 16 * 1024


class LongInput(harness.MediaTestCase):
    def test_three_hours_transcribe_completely_in_bounded_memory(self):
        short = self.path("three-minutes.wav")
        long_media.write_long_wav(short, THREE_MINUTES, self.tmp)
        status, stderr, short_peak = long_media.run_measured([short], self.path("short.jsonl"))
        self.assertEqual(status, 0, stderr)

        wav = self.path("three-hours.wav")
        long_media.write_long_wav(wav, THREE_HOURS, self.tmp)
        out = self.path("long.jsonl")
        status, stderr, long_peak = long_media.run_measured([wav], out)
        os.unlink(wav)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stderr, b"")
        with open(out, "rb") as f:
            lines = fs.check_lines(self, f.read())[1:]

        self.assertEqual(len(lines), -(-BLOCKS // WINDOWS_PER_LINE))
        block = long_media.BLOCK_SECONDS
        for i, line in enumerate(lines[:-1]):
            # Each line ends in the silence that closes its third block.
            self.assertAlmostEqual(line["end"], (i + 1) * WINDOWS_PER_LINE * block, delta=0.2)
        self.assertAlmostEqual(lines[-1]["end"], THREE_HOURS, delta=1e-6)
        words = [w["text"] for line in lines for w in line["words"]]
        self.assertEqual(len(words), BLOCKS * len(long_media.block_words()))
        self.assertEqual(words, long_media.block_words() * BLOCKS)

        self.assertLessEqual(long_peak, short_peak + MEMORY_MARGIN_KIB,
                             json.dumps({"three minutes KiB": short_peak,
                                         "three hours KiB": long_peak}))


if __name__ == "__main__":
    harness.main()
