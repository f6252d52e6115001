"""What a decoder taken over by its input could do from inside the sandbox:
a stand-in ffmpeg (escape_attempts.py) tries to connect to a TCP server of
this test on 127.0.0.1, read a file beside the input, write files, see and
signal this test's process, use capabilities (the suite runs as root in CI)
and make a user namespace. Run as --ffmpeg itself, every try succeeds where
the test's rights allow it, which shows that the tries are real; through
the sandbox every one fails, and the transcript is the one ffmpeg gives."""

import json
import os
import secrets
import socket

import harness
import make_tones
from harness import run_worker

import sandbox_support as ss

STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "escape_attempts.py")
BESIDE = "beside.txt"


class EscapeAttempts(harness.MediaTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wav = cls.path("tones.wav")
        make_tones.write_tones(cls.wav, make_tones.even_schedule(60)[0], 40.0)
        with open(cls.path(BESIDE), "w") as f:
            f.write("not for ffmpeg")
        cls.outside = cls.path("outside")
        os.mkdir(cls.outside)

    def setUp(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.setblocking(False)
        self.addCleanup(self.server.close)
        # Where the tries write in /tmp: a fresh name each run, removed after.
        self.written = f"worker-sandbox-{secrets.token_hex(8)}.txt"
        self.addCleanup(self.remove_written)

    def remove_written(self):
        for folder in (self.tmp, "/tmp", self.outside):
            try:
                os.unlink(os.path.join(folder, self.written))
            except FileNotFoundError:
                pass

    def environment(self, mode):
        return os.environ | {
            "FFMPEG": STAND_IN, "ESCAPE_MODE": mode, "ESCAPE_FFMPEG": harness.FFMPEG,
            "ESCAPE_PORT": str(self.server.getsockname()[1]), "ESCAPE_PID": str(os.getpid()),
            "ESCAPE_BESIDE": BESIDE, "ESCAPE_WRITE": self.written, "ESCAPE_OUTSIDE": self.outside}

    def tries(self, program):
        """What the stand-in reports of its tries when run through program."""
        run = run_worker([self.wav], ffmpeg=program, env=self.environment("report"))
        self.assertEqual(run.status, 1, run.stderr)
        prefix = b"error: ffmpeg failed: "
        self.assertTrue(run.stderr.startswith(prefix), run.stderr)
        return json.loads(run.stderr[len(prefix):])

    def connections(self):
        """How many connections the server has taken, accepting them."""
        count = 0
        while True:
            try:
                self.server.accept()[0].close()
            except BlockingIOError:
                return count
            count += 1

    def written_files(self):
        return [folder for folder in (self.tmp, "/tmp", self.outside)
                if os.path.exists(os.path.join(folder, self.written))]

    def test_every_try_succeeds_without_the_sandbox(self):
        tries = self.tries(STAND_IN)
        self.assertEqual(tries.pop("read beside the input"), "read not for ffmpeg")
        self.assertEqual(tries.pop("list processes"), "seen")
        tries.pop("limits")
        capabilities = int(tries.pop("effective capabilities"), 16)
        self.assertEqual(capabilities != 0, os.geteuid() == 0)
        for name, outcome in tries.items():
            with self.subTest(attempt=name):
                self.assertEqual(outcome, "ok")
        self.assertEqual(self.connections(), 1)
        self.assertEqual(len(self.written_files()), 3)

    def test_every_try_fails_in_the_sandbox(self):
        tries = self.tries(ss.SANDBOX)
        # name: what stops it (one of them, where the file system may decide)
        expected = {
            # The sandbox's own loopback, where nothing listens.
            "connect": {"ECONNREFUSED", "ENETUNREACH"},
            "read beside the input": {"ENOENT"},
            # Read-only, or in the private /tmp with no bytes allowed.
            "write beside the input": {"EROFS", "EFBIG"},
            "write in /tmp": {"EFBIG"},
            "write outside": {"ENOENT"},
            # No /proc, and none of the host's processes in its namespace.
            "list processes": {"ENOENT", "not seen"},
            "signal a process outside": {"ESRCH"},
            "effective capabilities": {"0x0"},
            "new user namespace": {"ENOSPC", "EPERM"},
        }
        # (soft, hard): nothing inside may raise them again.
        self.assertEqual(tries.pop("limits"), {
            "RLIMIT_CORE": [0, 0], "RLIMIT_FSIZE": [0, 0], "RLIMIT_NOFILE": [64, 64],
            "RLIMIT_AS": [4 << 30, 4 << 30]})
        self.assertEqual(sorted(tries), sorted(expected))
        for name, outcomes in expected.items():
            with self.subTest(attempt=name):
                self.assertIn(tries[name], outcomes)
        self.assertEqual(self.connections(), 0)
        self.assertEqual(self.written_files(), [])

    def test_the_transcript_is_unchanged_after_the_tries(self):
        expected = run_worker([self.wav])
        self.assertEqual(expected.status, 0, expected.stderr)
        run = run_worker([self.wav], ffmpeg=ss.SANDBOX, env=self.environment("decode"))
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertEqual(run.stdout, expected.stdout)
        self.assertEqual(self.connections(), 0)
        self.assertEqual(self.written_files(), [])


if __name__ == "__main__":
    harness.main()
