"""worker-captions as a command, without the worker: its options and exit
statuses, bad and cut input, and a pipe that stops in the middle of a cue."""

import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from captions_support import CAPTIONS, TIMEOUT_SECONDS, jsonl, line, parse_srt, run_captions

READY = {"ready": True}
# Two cues: "one two." closes at the long pause before "three".
TWO_CUES = jsonl(READY, line(10.0, ("one", 0.5, 1.0), ("two.", 1.0, 1.6), ("three", 5.0, 5.4)))
TWO_CUES_SRT = ("1\n00:00:00,500 --> 00:00:01,600\none two.\n\n"
                "2\n00:00:05,000 --> 00:00:05,833\nthree\n\n")


class Statuses(unittest.TestCase):
    def test_usage_errors_exit_2_with_one_error_line(self):
        cases = [
            (["--format", "ass"], "error: --format: not srt, vtt or txt: 'ass'"),
            (["--max-lines"], "error: --max-lines needs a value"),
            (["--words"], "error: --words needs --format vtt"),
            (["--frobnicate"], "error: unknown option: '--frobnicate'"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                run = run_captions(args, TWO_CUES)
                self.assertEqual(run.returncode, 2)
                self.assertEqual(run.stdout, b"")
                self.assertEqual(run.stderr.decode(), f"{error}\nTry 'worker-captions --help'.\n")

    def test_help(self):
        run = run_captions(["--help"])
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertTrue(run.stdout.startswith(b"usage: worker-captions [--format srt|vtt|txt]"))

    def test_version_is_the_projects_and_wins_over_the_other_options(self):
        expected = f"worker-captions {os.environ['WORKER_PROJECT_VERSION']}\n".encode()
        # Whatever else is given, as --help: a script that asks gets its answer.
        for args in (["--version"], ["--format", "vtt", "--version", "in.jsonl"],
                     ["--words", "--version"]):
            with self.subTest(args=args):
                run = run_captions(args)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, expected, b""))

    def test_every_option_of_help_is_in_the_manual(self):
        help_text = run_captions(["--help"]).stdout.decode()
        options = set(re.findall(r"--[a-z-]+", help_text))
        self.assertGreater(len(options), 8)
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "packaging", "worker-captions.1")) as f:
            manual = f.read().replace("\\-", "-")
        for option in sorted(options):
            with self.subTest(option=option):
                self.assertIn(option, manual)

    def test_input_from_a_file_from_dash_and_from_standard_input(self):
        with tempfile.NamedTemporaryFile(suffix=".jsonl") as f:
            f.write(TWO_CUES)
            f.flush()
            for args, stdin in (([f.name], b""), (["-"], TWO_CUES), ([], TWO_CUES)):
                with self.subTest(args=args):
                    run = run_captions(args, stdin)
                    self.assertEqual((run.returncode, run.stderr), (0, b""))
                    self.assertEqual(run.stdout.decode(), TWO_CUES_SRT)

    def test_a_missing_file(self):
        run = run_captions(["no-such.jsonl"])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode(),
                         "error: open no-such.jsonl: No such file or directory (os error 2)\n")

    def test_bad_input_names_its_line_and_keeps_a_whole_file(self):
        good = jsonl(READY, line(3.0, ("one", 0.5, 1.0), ("two.", 1.0, 1.6)))
        cases = [
            ("not a transcript line", good + b'{"end":4.0}\n' + jsonl(line(9.0, ("x", 8, 9))),
             "error: line 3: not a ready or transcript line"),
            ("not JSON", good + b"Killed\n", "error: line 3: not JSON"),
            ("a bad word", good + b'{"end":4.0,"words":[{"text":"x"}]}\n',
             "error: line 3: word 1 is not a word with text, start and end"),
            ("cut in the middle of a line", good + b'{"end":4.0,"words":[{"end":3.5,"sta',
             "error: line 3: cut short, with no line feed"),
        ]
        for name, stdin, error in cases:
            for fmt, whole in (("srt", "1\n00:00:00,500 --> 00:00:01,600\none two.\n\n"),
                               ("vtt", "WEBVTT\n\n00:00:00.500 --> 00:00:01.600\none two.\n\n"),
                               ("txt", "one two.\n")):
                with self.subTest(name=name, format=fmt):
                    run = run_captions(["--format", fmt], stdin)
                    self.assertEqual(run.returncode, 1)
                    self.assertEqual(run.stderr.decode(), error + "\n")
                    self.assertEqual(run.stdout.decode(), whole)

    def test_a_last_line_without_a_line_feed_that_is_whole(self):
        run = run_captions([], TWO_CUES[:-1])
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(run.stdout.decode(), TWO_CUES_SRT)

    def test_no_input_gives_an_empty_file(self):
        for fmt, whole in (("srt", b""), ("vtt", b"WEBVTT\n\n"), ("txt", b"")):
            with self.subTest(format=fmt):
                run = run_captions(["--format", fmt], jsonl(READY))
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, whole, b""))

    def test_a_reader_that_goes_away(self):
        many = jsonl(READY, *(line(i + 1.0, (f"w{i}.", i, i + 0.9)) for i in range(0, 200000, 2)))
        proc = subprocess.Popen([CAPTIONS], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            proc.stdout.close()
            _, err = proc.communicate(many, timeout=TIMEOUT_SECONDS)
        finally:
            proc.kill()
            proc.wait()
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(err.decode(), "error: Broken pipe (os error 32)\n")


class Pipe(unittest.TestCase):
    """A writer that stops in the middle of a cue: what is closed comes at
    once, the open cue only once a later word, a line end or the end of input
    closes it, and the whole is what a file gives."""

    def setUp(self):
        self.proc = subprocess.Popen([CAPTIONS, "--format", "srt"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.addCleanup(self.stop)
        self.out = b""

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()

    def feed(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read_until(self, count):
        """Output until it holds count cues; fails soon when they do not come."""
        deadline = time.monotonic() + 5
        while self.out.count(b"\n\n") < count:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise AssertionError(f"{count} cues not written: {self.out!r}")
            self.out += self.proc.stdout.read() or b""
        return self.out

    def quiet_for(self, seconds):
        ready = select.select([self.proc.stdout], [], [], seconds)[0]
        return not ready

    def test_stops_mid_cue_and_resumes(self):
        # Each line's end lets a next word still join the open cue.
        self.feed(jsonl(READY, line(5.5, ("one", 0.5, 1.0), ("two.", 1.0, 1.6), ("three", 5.0, 5.4))))
        self.assertEqual(self.read_until(1).decode(), "1\n00:00:00,500 --> 00:00:01,600\none two.\n\n")
        self.assertTrue(self.quiet_for(0.3), "the open cue was written before it was closed")
        self.feed(jsonl(line(6.0, ("four", 5.5, 5.9))))
        self.assertTrue(self.quiet_for(0.3), "a cue closed by nothing was written")
        self.proc.stdin.close()
        self.read_until(2)
        self.assertEqual(self.proc.wait(timeout=TIMEOUT_SECONDS), 0)
        self.out += self.proc.stdout.read() or b""
        self.assertEqual(parse_srt(self.out.decode()),
                         [(500, 1600, "one two."), (5000, 5900, "three four")])

    def test_a_line_end_past_a_long_pause_writes_the_cue_at_once(self):
        self.feed(jsonl(READY, line(30.0, ("alone", 1.0, 1.4))))
        self.assertEqual(self.read_until(1).decode(), "1\n00:00:01,000 --> 00:00:01,833\nalone\n\n")


class Linking(unittest.TestCase):
    def test_needs_no_library_of_the_engine(self):
        # The link graph keeps the engine out, whatever the linker's options.
        if not shutil.which("readelf"):
            self.skipTest("readelf (binutils) is not installed")
        dynamic = subprocess.run(["readelf", "-d", CAPTIONS], capture_output=True, text=True,
                                 check=True, timeout=TIMEOUT_SECONDS).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
        self.assertTrue(needed, dynamic)
        self.assertEqual([n for n in needed if "onnx" in n], [], needed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
