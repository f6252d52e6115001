#!/usr/bin/python3
"""The recording generator: file layout, where and at what pitch tones sound,
streaming in blocks, and the expectations it derives from the tone table."""

import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import make_tones as mt
import tone_model as tm

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_tones.py")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read_all_channels(path):
    with open(path, "rb") as f:
        data = f.read()
    channels, rate = struct.unpack("<HI", data[22:28])
    return np.frombuffer(data, dtype="<i2", offset=44).reshape(-1, channels), rate, data


def dominant_hz(samples, rate):
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples))))
    return np.argmax(spectrum) * rate / len(samples)


class MakeTonesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_layout_follows_rate_and_channels(self):
        for rate, channels, seconds in [(16000, 1, 1.5), (44100, 2, 1.0), (8000, 1, 0.75), (48000, 6, 0.5)]:
            with self.subTest(rate=rate, channels=channels):
                mt.write_tones(self.path("a.wav"), [(0.1, 0.2, 3)], seconds, rate, channels)
                pcm, got_rate, data = read_all_channels(self.path("a.wav"))
                frames = round(seconds * rate)
                self.assertEqual(got_rate, rate)
                self.assertEqual(pcm.shape, (frames, channels))
                self.assertEqual(len(data), 44 + frames * channels * 2)
                self.assertEqual(struct.unpack("<I", data[4:8])[0], len(data) - 8)
                self.assertEqual(struct.unpack("<I", data[40:44])[0], frames * channels * 2)
                for c in range(1, channels):
                    np.testing.assert_array_equal(pcm[:, c], pcm[:, 0])

    def test_each_tone_sounds_at_its_time_and_pitch_with_silence_around(self):
        for rate in (16000, 44100, 8000):
            with self.subTest(rate=rate):
                schedule = [(0.25, 0.5, 0), (1.0, 0.5, tm.VOCAB_SIZE - 1), (1.75, 0.25, 1234.0)]
                mt.write_tones(self.path("b.wav"), schedule, 2.25, rate)
                pcm, _, _ = read_all_channels(self.path("b.wav"))
                x = pcm[:, 0].astype(np.float64) / 32768
                silent = np.ones(len(x), dtype=bool)
                for start, duration, what in schedule:
                    lo, hi = round(start * rate), round((start + duration) * rate)
                    silent[lo:hi] = False
                    want = tm.frequency(what) if isinstance(what, int) else what
                    self.assertAlmostEqual(dominant_hz(x[lo:hi], rate), want, delta=2 * rate / (hi - lo))
                    self.assertAlmostEqual(np.abs(x[lo:hi]).max(), tm.DEFAULT_AMPLITUDE, delta=0.01)
                self.assertFalse(np.any(x[silent]))

    def test_writing_in_blocks_matches_writing_at_once(self):
        # Tones across block edges, one longer than a block.
        schedule, _ = mt.even_schedule(6, first=0.1, spacing=0.37, duration=0.3)
        schedule.append((2.5, 1.2, 4))
        mt.write_tones(self.path("blocks.wav"), schedule, 4.0)
        saved = mt.BLOCK_FRAMES
        mt.BLOCK_FRAMES = 1 << 30
        try:
            mt.write_tones(self.path("whole.wav"), schedule, 4.0)
        finally:
            mt.BLOCK_FRAMES = saved
        self.assertEqual(digest(self.path("blocks.wav")), digest(self.path("whole.wav")))

    def test_schedules_that_cannot_be_written_are_refused(self):
        cases = [("ends after the recording", [(0.9, 0.2, 1)], 1.0),
                 ("negative start", [(-0.1, 0.2, 1)], 1.0),
                 ("no length", [(0.1, 0.0, 1)], 1.0)]
        for name, schedule, total in cases:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    mt.write_tones(self.path("c.wav"), schedule, total)

    def test_even_schedule_predicts_grid_times_and_cycles_the_table(self):
        schedule, expected = mt.even_schedule(tm.VOCAB_SIZE + 2)
        self.assertEqual([e.token for e in expected], list(range(tm.VOCAB_SIZE)) + [0, 1])
        self.assertEqual([e.timestamp for e in expected], [t.start for t in schedule])
        self.assertEqual({e.duration for e in expected}, {0.4})
        self.assertEqual(expected[0].text, " he")
        self.assertEqual(expected[1].text, "llo")

    def test_expectations_follow_the_measured_frame_boundaries(self):
        cases = [  # start, duration, timestamp, duration
            (0.0, 0.4, 0.0, 0.4),
            (0.2, 0.4, 0.2, 0.4),
            (0.21, 0.4, 0.2, 0.4),
            (0.19, 0.4, 0.2, 0.4),
            (0.03, 0.2, 0.04, 0.2),
            (0.5, 5.0, 0.48, (tm.MAX_DURATION_FRAMES - 1) * tm.FRAME_SECONDS),
            (0.2, 0.01, 0.2, tm.FRAME_SECONDS),
        ]
        for start, duration, timestamp, tdt_duration in cases:
            with self.subTest(start=start, duration=duration):
                self.assertAlmostEqual(tm.expected_timestamp(start), timestamp, places=9)
                self.assertAlmostEqual(tm.expected_duration(start, duration), tdt_duration, places=9)
        for start in (0.0245, 0.0235, 0.0645):
            with self.subTest(uncertain_start=start):
                with self.assertRaises(ValueError):
                    tm.expected_timestamp(start)

    def test_command_line_writes_recording_and_expectations(self):
        out, expected = self.path("sub/cli.wav"), self.path("sub/cli.json")
        subprocess.run([sys.executable, SCRIPT, "--tone", "0.2,0.4,2", "--tone", "0.8,0.4,880hz",
                        "--expected", expected, out, "1.5"], check=True)
        self.assertEqual(os.path.getsize(out), 44 + 24000 * 2)
        with open(expected, encoding="utf-8") as f:
            self.assertEqual(f.read(), '{"tokens": [" world", " \u65e5\u672c"], "timestamps": [0.2, 0.8], '
                                       '"durations": [0.4, 0.4]}\n')
        bad = subprocess.run([sys.executable, SCRIPT, "--tone", "0.2,0.4,loud", out, "1.5"],
                             capture_output=True, text=True)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("START,DURATION,TOKEN", bad.stderr)


if __name__ == "__main__":
    unittest.main()
