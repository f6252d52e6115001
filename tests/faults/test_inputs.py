"""The worker on damaged media, odd paths and an unwritable output, through
the real binary and the real ffmpeg. Damaged media gives either a transcript
of what could be decoded and status 0, or the ready line and "ffmpeg
failed: ..." with status 1; never a crash, never a malformed line."""

import os
import random
import subprocess

import harness
import make_tones

import faults_support as fs

SECONDS = 40.0
HEADER_BYTES = make_tones.WAV_HEADER_BYTES
# Either outcome of damaged media is right unless a case names one.
EITHER, TRANSCRIBES, FAILS = "either", "transcribes", "fails"


class InputFaults(harness.MediaTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fs.become_subreaper()
        schedule, _ = make_tones.even_schedule(65)
        cls.wav = os.path.join(cls.tmp, "tones.wav")
        make_tones.write_tones(cls.wav, schedule, SECONDS)
        with open(cls.wav, "rb") as f:
            cls.wav_bytes = f.read()
        cls.flac = os.path.join(cls.tmp, "tones.flac")
        harness.transcode(cls.wav, cls.flac)
        with open(cls.flac, "rb") as f:
            cls.flac_bytes = f.read()
        reference = harness.run_worker([cls.wav])
        assert reference.status == 0, reference.stderr
        cls.reference_words = [w["text"] for w in harness.all_words(reference)]

    def tearDown(self):
        self.assertEqual(fs.reap_leftovers(), [], "processes left running")

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assert_either_outcome(self, run, expected=EITHER):
        lines = fs.check_lines(self, run.stdout)
        self.assertIn(run.status, (0, 1), run.stderr)
        self.assertTrue(lines, "no ready line")
        if run.status == 0:
            self.assertNotEqual(expected, FAILS)
            self.assertEqual(run.stderr, b"")
        else:
            self.assertNotEqual(expected, TRANSCRIBES, run.stderr)
            self.assertTrue(run.stderr.startswith(b"error: ffmpeg failed: "), run.stderr)
            self.assertTrue(run.stderr.endswith(b"\n"))
        return lines

    def test_damaged_media(self):
        rng = random.Random(20261221)
        wav, flac = self.wav_bytes, self.flac_bytes
        cases = {
            "empty file": (b"", FAILS),
            "wav cut inside its header": (wav[:rng.randrange(1, HEADER_BYTES)], EITHER),
            "wav cut right after its header": (wav[:HEADER_BYTES], EITHER),
            "wav cut after an odd byte": (wav[:HEADER_BYTES + 2 * 70001 + 1], TRANSCRIBES),
            "wav with a garbage header": (rng.randbytes(HEADER_BYTES) + wav[HEADER_BYTES:], EITHER),
            "wav with a rate of 0": (wav[:24] + b"\0\0\0\0" + wav[28:], EITHER),
            "wav claiming 200 channels": (wav[:22] + b"\xc8\0" + wav[24:], EITHER),
            "flac with a garbage header": (flac[:4] + rng.randbytes(60) + flac[64:], EITHER),
            "random bytes": (rng.randbytes(100000), EITHER),
        }
        for _ in range(6):
            cut = rng.randrange(HEADER_BYTES, len(wav))
            cases[f"wav cut at byte {cut}"] = (wav[:cut], EITHER)
        for _ in range(4):
            cut = rng.randrange(1, len(flac))
            cases[f"flac cut at byte {cut}"] = (flac[:cut], EITHER)
        for name, (data, expected) in cases.items():
            with self.subTest(name):
                run = harness.run_worker([self.write("damaged.bin", data)])
                lines = self.assert_either_outcome(run, expected)
                if run.status == 0 and len(lines) > 1:
                    self.assertLessEqual(lines[-1]["end"], SECONDS)

    def test_directory_as_input(self):
        run = harness.run_worker([self.tmp])
        self.assert_either_outcome(run, FAILS)

    def test_odd_paths(self):
        names = ["with spaces, \"double\" and 'single' quotes.wav",
                 "не ASCII 音声 ü.wav",
                 "line\nfeed and\ttab.wav"]
        for name in names:
            with self.subTest(name):
                os.link(self.wav, self.path(name))
                run = harness.run_worker([self.path(name)])
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual([w["text"] for w in harness.all_words(run)], self.reference_words)

    def test_relative_paths_beginning_with_a_dash(self):
        # ffmpeg named bare keeps the worker's directory, so the relative path
        # is looked up there.
        os.link(self.wav, self.path("-tones.wav"))
        run = harness.run_worker(["-tones.wav"], ffmpeg="ffmpeg", cwd=self.tmp)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual([w["text"] for w in harness.all_words(run)], self.reference_words)

        # A lone dash is ffmpeg's standard input, which is the null device.
        self.assert_either_outcome(harness.run_worker(["-"], ffmpeg="ffmpeg", cwd=self.tmp))

        # Two dashes make an option name, so such a file is named ./--x.
        run = harness.run_worker(["--tones.wav"], ffmpeg="ffmpeg", cwd=self.tmp)
        self.assertEqual((run.status, run.stdout), (1, b""))
        self.assertEqual(run.stderr, b"error: unexpected argument --tones.wav\n")

    def test_unwritable_output_is_reported(self):
        # A missing ffmpeg shows whether the run got past the ready line.
        cmd = harness.worker_command([self.wav], ffmpeg=self.path("no-such-ffmpeg"))
        read_end, write_end = os.pipe()
        os.close(read_end)
        cases = {"reader gone before the ready line": (write_end, "Broken pipe (os error 32)")}
        full = open("/dev/full", "wb")
        cases["a full device"] = (full, "No space left on device (os error 28)")
        for name, (stdout, error) in cases.items():
            with self.subTest(name):
                completed = harness.run_program(cmd, deadline=fs.WATCHDOG_SECONDS,
                                                stdin=subprocess.DEVNULL,
                                                stdout=stdout, stderr=subprocess.PIPE)
                self.assertEqual(completed.returncode, 1)
                self.assertEqual(completed.stderr, f"error: {error}\n".encode())
        os.close(write_end)
        full.close()


if __name__ == "__main__":
    harness.main()
