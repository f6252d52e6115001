"""The worker's faults with the sandbox between it and ffmpeg: the worker
ended by a signal or its output's reader gone in the middle of a file, while
ffmpeg waits on a full pipe, leave no launcher, no bwrap and no ffmpeg
behind within 2 s;
ffmpeg failing on damaged media gives the worker's report the same text as
without the sandbox, by absolute and by relative name."""

import os
import random
import shutil
import signal
import subprocess

import harness
import make_tones
from harness import run_worker

import faults_support as fs
import sandbox_support as ss

# Long enough that ffmpeg is still decoding, blocked on the full pipe, after
# the first transcript line; the worker reads at most two groups ahead.
LONG_SECONDS = 1200
LEFT_WITHIN_SECONDS = 2.0


class SandboxFaults(harness.MediaTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fs.become_subreaper()
        cls.long = cls.path("long.flac")
        harness.ffmpeg("-f", "lavfi", "-i", f"sine=frequency=440:duration={LONG_SECONDS}:sample_rate=16000",
                       "-c:a", "flac", cls.long)
        cls.wav = cls.path("tones.wav")
        make_tones.write_tones(cls.wav, make_tones.even_schedule(65)[0], 40.0)
        cls.linked = (ss.link_into(cls.tmp, shutil.which(harness.FFMPEG), "ffmpeg"),
                      ss.link_into(cls.tmp, ss.SANDBOX, "ffmpeg-sandbox"))

    def tearDown(self):
        self.assertEqual(fs.reap_leftovers(), [], "processes left running")

    def start(self, stdout=subprocess.PIPE):
        run = fs.StreamingRun(harness.worker_command([self.long], ffmpeg=ss.SANDBOX, cpus=harness.ONE_CPU),
                              stdout=stdout)
        self.addCleanup(run.kill)
        return run

    def sandboxed(self, run):
        """The processes below the worker once ffmpeg runs in the sandbox:
        the launcher, bwrap outside, bwrap as the namespace's first process,
        the launcher inside, which answers the filter's refused calls, and
        ffmpeg (the names as the kernel keeps them, at most 15 bytes)."""
        found = []

        def ffmpeg_runs():
            found[:] = ss.descendants(run.pid)
            return "ffmpeg" in (name for _, name in found)
        self.assertTrue(fs.wait_until(ffmpeg_runs), "no ffmpeg below the worker")
        self.assertEqual(sorted(name for _, name in found), ["bwrap", "bwrap", "ffmpeg", "ffmpeg-sandbox-", "ffmpeg-sandbox-"])
        return [pid for pid, _ in found]

    def assert_gone_soon(self, pids):
        for pid in pids:
            self.assertTrue(fs.wait_until(lambda: fs.is_gone(pid), LEFT_WITHIN_SECONDS),
                            f"{pid} is left")

    def test_worker_ended_by_a_signal(self):
        for number in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(fs.signal_name(number)):
                run = self.start()
                run.wait_for_lines(2)
                pids = self.sandboxed(run)
                os.kill(run.pid, number)
                self.assert_gone_soon(pids)
                status, stdout, _ = run.finish()
                self.assertEqual(status, -number)
                fs.check_lines(self, stdout)

    def test_reader_of_the_output_gone(self):
        read_end, write_end = os.pipe()
        with os.fdopen(read_end, "rb") as reader:
            run = self.start(stdout=write_end)
            os.close(write_end)
            self.assertEqual(reader.readline(), b'{"ready":true}\n')
            self.assertTrue(reader.readline().startswith(b'{"end":'))
            pids = self.sandboxed(run)
        status, _, stderr = run.finish()
        self.assertEqual((status, stderr), (1, b"error: Broken pipe (os error 32)\n"))
        self.assert_gone_soon(pids)

    def test_damaged_media_gives_the_same_report(self):
        rng = random.Random(20261222)
        with open(self.wav, "rb") as f:
            wav = f.read()
        cases = {
            "empty file": b"",
            "random bytes": rng.randbytes(4000),
            "wav cut inside its header": wav[:30],
            "wav with a garbage header": rng.randbytes(make_tones.WAV_HEADER_BYTES)
                                         + wav[make_tones.WAV_HEADER_BYTES:],
            "wav with a rate of 0": wav[:24] + b"\0\0\0\0" + wav[28:],
            "mp3 of random bytes": b"ID3\x03\0\0\0\0\0\0" + rng.randbytes(3000),
        }
        for number, (name, data) in enumerate(cases.items()):
            media = f"damaged-{number}.{'mp3' if 'mp3' in name else 'wav'}"
            with open(self.path(media), "wb") as f:
                f.write(data)
            for how, (path, programs) in {"absolute name": (self.path(media), (harness.FFMPEG, ss.SANDBOX)),
                                          "relative name": (media, self.linked)}.items():
                with self.subTest(case=name, name=how):
                    plain, sandbox = (run_worker([path], ffmpeg=program) for program in programs)
                    # Each case is there for ffmpeg's message: one it refuses.
                    self.assertEqual(plain.status, 1, plain.stderr)
                    self.assertEqual(sandbox.status, 1, sandbox.stderr)
                    self.assertEqual(sandbox.stdout, plain.stdout)
                    self.assertEqual(ss.without_addresses(sandbox.stderr), ss.without_addresses(plain.stderr))


if __name__ == "__main__":
    harness.main()
