"""Transcribing generated tone recordings from end to end: the real worker,
the real ffmpeg, the engine and the generated tone model."""

import json
import os

import harness
from harness import ONE_CPU, MediaTestCase, all_words, run_worker, transcode

import expectations
import make_tones


class ToneRecording(MediaTestCase):
    """One recording of evenly spaced tones for the whole class, where its
    windows fall, and the check of a transcript's words against them."""
    TONES, SECONDS = 0, 0.0

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.schedule, _ = make_tones.even_schedule(cls.TONES)
        cls.wav = os.path.join(cls.tmp, "tones.wav")
        make_tones.write_tones(cls.wav, cls.schedule, cls.SECONDS)
        cls.samples, _ = make_tones.read_samples(cls.wav)
        cls.bounds = expectations.window_bounds(cls.samples)

    def assert_words(self, words, expected):
        self.assertEqual([w["text"] for w in words], [e.text for e in expected])
        for got, want in zip(words, expected):
            with self.subTest(word=want):
                self.assertAlmostEqual(got["start"], want.start, delta=expectations.FRAME_TOLERANCE)
                self.assertAlmostEqual(got["end"], want.end, delta=expectations.FRAME_TOLERANCE)


class SeventySeconds(ToneRecording):
    TONES, SECONDS = 110, 70.0

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Run once per model: the tests check different parts of the same output.
        cls.runs = {variant: run_worker([cls.wav], model=variant) for variant in ("plain", "tdt")}

    def test_one_line_with_every_word(self):
        for variant in ("plain", "tdt"):
            with self.subTest(model=variant):
                run = self.runs[variant]
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.stderr, b"")
                lines = run.transcripts
                self.assertEqual(len(lines), 1)
                self.assertEqual(lines[0]["end"], 70.0)
                self.assert_words(lines[0]["words"], expectations.expected_words(
                    self.schedule, self.bounds, tdt=variant == "tdt"))

    def test_exact_bytes_of_the_ready_line(self):
        run = self.runs["plain"]
        self.assertTrue(run.stdout.startswith(b'{"ready":true}\n{"end":70.0,"words":[{"end":'))

    def test_formats_ffmpeg_reads_give_the_same_words(self):
        reference = [w["text"] for w in all_words(self.runs["plain"])]
        variants = {
            "flac": ("f.flac",),
            "mp3": ("f.mp3", "-b:a", "192k"),
            "stereo 44.1 kHz wav": ("f44.wav", "-ac", "2", "-ar", "44100"),
            "mp4 video": ("f.mp4",),
        }
        for name, (target, *args) in variants.items():
            with self.subTest(format=name):
                path = self.path(target)
                if name == "mp4 video":
                    harness.ffmpeg("-f", "lavfi", "-i", "color=c=blue:s=64x64:r=5", "-i",
                                   self.wav, "-shortest", "-c:v", "mpeg4", "-c:a", "aac", "-b:a",
                                   "192k", path)
                else:
                    transcode(self.wav, path, *args)
                run = run_worker([path])
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual([w["text"] for w in all_words(run)], reference)


class HundredSeconds(ToneRecording):
    TONES, SECONDS = 165, 100.0

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.one_cpu_run = run_worker([cls.wav], cpus=ONE_CPU)

    def test_a_line_after_every_three_windows_and_one_at_the_end(self):
        self.assertEqual(len(self.bounds), 5)
        run = self.one_cpu_run
        self.assertEqual(run.status, 0, run.stderr)
        lines = run.transcripts
        self.assertEqual([line["end"] for line in lines], expectations.line_ends(self.bounds, 3))
        self.assertEqual(lines[-1]["end"], 100.0)
        self.assert_words(all_words(run), expectations.expected_words(self.schedule, self.bounds,
                                                                      tdt=False))

    def test_batches_and_worker_threads_give_the_same_words(self):
        reference = all_words(self.one_cpu_run)
        plans = {"batch 1": (["--batch", "1"], ONE_CPU), "batch 4": (["--batch", "4"], ONE_CPU),
                 "batch 0": (["--batch", "0"], ONE_CPU)}
        if len(os.sched_getaffinity(0)) >= 10:
            plans["two workers"] = ([], ",".join(map(str, sorted(os.sched_getaffinity(0))[:10])))
        else:
            print("skipped: parallel decoding needs at least 10 processors, this machine has",
                  len(os.sched_getaffinity(0)))
        for name, (args, cpus) in plans.items():
            with self.subTest(plan=name):
                run = run_worker(args + [self.wav], cpus=cpus)
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(all_words(run), reference)

    def test_start_offset_keeps_the_files_time_line(self):
        run = run_worker(["--start", "12.5", self.wav], model="tdt")
        self.assertEqual(run.status, 0, run.stderr)
        first = int(12.5 * expectations.RATE)
        bounds = expectations.window_bounds(self.samples[first:], first_index=first)
        # The tone sounding at 12.5 s is heard from there on.
        later = [make_tones.as_tone((max(t.start, 12.5), t.start + t.duration - max(t.start, 12.5),
                                     t.token))
                 for t in self.schedule if t.start + t.duration > 12.5]
        self.assertEqual(run.transcripts[-1]["end"], 100.0)
        self.assert_words(all_words(run), expectations.expected_words(later, bounds, tdt=True))


class GroupsAndSchedules(ToneRecording):
    """Every schedule writes the same bytes a reading that waits for each
    group would: the same groups of 3 x workers x batch windows, each
    group's words in one line, in order."""
    TONES, SECONDS = 650, 400.0

    def expected_output(self, reference, group):
        """The ready line and one line per group of `group` windows, holding
        the reference's words of those windows, in the worker's format."""
        per_window = [[w for w in reference if lo <= w["start"] * expectations.RATE < hi]
                      for lo, hi in self.bounds]
        self.assertEqual(sum(map(len, per_window)), len(reference))
        out = b'{"ready":true}\n'
        for first in range(0, len(self.bounds), group):
            line = {"end": self.bounds[min(first + group, len(self.bounds)) - 1][1]
                    / expectations.RATE,
                    "words": [w for ws in per_window[first:first + group] for w in ws]}
            out += json.dumps(line, separators=(",", ":"), sort_keys=True,
                              ensure_ascii=False).encode() + b"\n"
        return out

    def test_the_same_bytes_for_every_schedule(self):
        self.assertGreaterEqual(len(self.bounds), 14)
        reference_run = run_worker(["--batch", "1", self.wav], cpus=ONE_CPU)
        self.assertEqual(reference_run.status, 0, reference_run.stderr)
        reference = all_words(reference_run)
        self.assertEqual(reference_run.stdout, self.expected_output(reference, 3))
        cpus = sorted(os.sched_getaffinity(0))
        # name: (options, processors, group size)
        plans = {"one worker, batch 4": (["--batch", "4"], ONE_CPU, 12),
                 "one worker, batch 2, two groups of six": (["--batch", "2"], ONE_CPU, 6),
                 "two workers": ([], cpus[:10], 6),
                 "three workers": ([], cpus[:14], 9)}
        for name, (args, processors, group) in plans.items():
            with self.subTest(plan=name):
                if isinstance(processors, list):
                    if len(processors) < {6: 10, 9: 14}[group]:
                        self.skipTest(f"needs more processors than {len(processors)}")
                    processors = ",".join(map(str, processors))
                run = run_worker(args + [self.wav], cpus=processors)
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.stdout, self.expected_output(reference, group))


class ShortAndUnreadableInputs(MediaTestCase):
    def test_a_twentieth_of_a_second_gives_no_transcript_line(self):
        path = self.path("short.wav")
        make_tones.write_tones(path, [], 0.05)
        run = run_worker([path])
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.stdout, b'{"ready":true}\n')

    def test_inputs_ffmpeg_cannot_read(self):
        video_only = self.path("video.mp4")
        harness.ffmpeg("-f", "lavfi", "-i", "color=c=red:s=32x32:r=5:d=1", "-c:v", "mpeg4",
                       video_only)
        text = self.path("notes.txt")
        with open(text, "w") as f:
            f.write("not a recording\n")
        for name, path in {"no audio stream": video_only, "missing file": self.path("absent.wav"),
                           "text file": text}.items():
            with self.subTest(input=name):
                run = run_worker([path])
                self.assertEqual(run.status, 1)
                self.assertEqual(run.stdout, b'{"ready":true}\n')
                self.assertTrue(run.stderr.startswith(b"error: ffmpeg failed: "), run.stderr)
                self.assertTrue(run.stderr.endswith(b"\n"))
                self.assertGreater(len(run.stderr.strip()), len(b"error: ffmpeg failed:"))

    def test_ffmpeg_that_cannot_be_started(self):
        path = self.path("short.wav")
        make_tones.write_tones(path, [], 0.05)
        run = run_worker([path], ffmpeg=self.path("no-such-ffmpeg"))
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stdout, b'{"ready":true}\n')
        self.assertEqual(run.stderr, b"error: start ffmpeg: No such file or directory (os error 2)\n")


if __name__ == "__main__":
    harness.main()
