"""The sandbox fails closed: without bwrap on PATH, with bwrap refused its
namespaces (by a stand-in bwrap that fails as a refused unshare does, and
for real, in a private user namespace that may make no more of them), and
for arguments or inputs that it refuses, the wrapper exits 1 with one line
"ffmpeg-sandbox: ..." and no ffmpeg starts: the program that FFMPEG names
here leaves a mark in a folder outside whenever it runs unconfined."""

import os
import shutil
import subprocess

import harness
from harness import run_worker

import sandbox_support as ss

READY = b'{"ready":true}\n'
REFUSED_UNSHARE = ("bwrap: No permissions to creating new namespace, likely because the kernel "
                   "does not allow non-privileged user namespaces. On e.g. debian this can be "
                   "enabled with 'sysctl kernel.unprivileged_userns_clone=1'.")


class FailClosed(harness.MediaTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.media = cls.path("sound.wav")
        shutil.copy("/usr/share/sounds/alsa/Front_Center.wav", cls.media)
        cls.mark = cls.path("ffmpeg-ran")
        cls.marking = harness.write_script(cls.path("marking-ffmpeg"),
                                   f'#!/bin/sh\n: > "{cls.mark}"\nexec {harness.FFMPEG} "$@"\n')
        cls.no_bwrap = harness.path_without(cls.path("path-without-bwrap"), "bwrap")
        cls.fake_bwrap = cls.path("fake-bwrap")
        cls.fake_bwrap_log = os.path.join(cls.fake_bwrap, "fake-bwrap.log")
        os.mkdir(cls.fake_bwrap)
        # Run by root, the sandbox's own user runs bwrap, and must reach it.
        os.chmod(cls.tmp, 0o755)
        os.chmod(cls.fake_bwrap, 0o777)
        harness.write_script(os.path.join(cls.fake_bwrap, "bwrap"),
                     f'#!/bin/sh\necho called >> "{cls.fake_bwrap_log}"\n'
                     f'echo "{REFUSED_UNSHARE}" >&2\nexit 1\n')

    def setUp(self):
        for path in (self.mark, self.fake_bwrap_log):
            if os.path.exists(path):
                os.unlink(path)

    def environment(self, **changes):
        return os.environ | {"FFMPEG": self.marking, "FFPROBE": self.marking} | changes

    def assert_refused_by_worker(self, run, message):
        self.assertEqual((run.status, run.stdout), (1, READY), run.stderr)
        self.assertEqual(run.stderr, b"error: ffmpeg failed: ffmpeg-sandbox: " + message.encode() + b"\n")
        self.assertFalse(os.path.exists(self.mark), "ffmpeg ran unconfined")

    def test_the_mark_shows_a_run(self):
        run = run_worker([self.media], ffmpeg=self.marking)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertTrue(os.path.exists(self.mark))

    def test_without_bwrap_on_path(self):
        run = run_worker([self.media], ffmpeg=ss.SANDBOX, env=self.environment(PATH=self.no_bwrap))
        self.assert_refused_by_worker(run, "bwrap not found on PATH; the sandbox needs bubblewrap")

    def test_bwrap_refused_its_namespaces(self):
        path = self.fake_bwrap + os.pathsep + os.environ["PATH"]
        run = run_worker([self.media], ffmpeg=ss.SANDBOX, env=self.environment(PATH=path))
        self.assert_refused_by_worker(run, "cannot create the sandbox: " + REFUSED_UNSHARE)
        # Once, to try: never again, and never without it.
        with open(self.fake_bwrap_log) as f:
            self.assertEqual(f.read(), "called\n")

    def test_namespaces_refused_for_real(self):
        # A user namespace of the test's own that may make no more of them;
        # the machine's own limit stays as it is.
        probe = subprocess.run(["unshare", "--user", "--map-root-user", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f"no user namespace for the test: {probe.stderr.decode().strip()}")
        limit = "echo 0 > /proc/sys/user/max_user_namespaces && exec \"$@\""
        command = ["unshare", "--user", "--map-root-user", "sh", "-c", limit, "sh",
                   *harness.worker_command([self.media], ffmpeg=ss.SANDBOX)]
        completed = subprocess.run(command, env=self.environment(), stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120)
        self.assertEqual((completed.returncode, completed.stdout), (1, READY), completed.stderr)
        # Root inside is root outside, whose processes no limit counts, and
        # the sandbox's own user has no uid in that namespace.
        prefix = (b"error: ffmpeg failed: ffmpeg-sandbox: cannot switch to the sandbox's own user: "
                  if os.geteuid() == 0 else b"error: ffmpeg failed: ffmpeg-sandbox: cannot create the sandbox: bwrap: ")
        self.assertTrue(completed.stderr.startswith(prefix), completed.stderr)
        self.assertEqual(completed.stderr.count(b"\n"), 1, completed.stderr)
        self.assertFalse(os.path.exists(self.mark), "ffmpeg ran unconfined")

    def test_without_what_it_needs_beside_it(self):
        """A copy of the wrapper with the filter or the launcher missing, or
        a filter that bwrap cannot load."""
        beside = os.path.dirname(ss.SANDBOX)
        # name: (files beside the copy, with their contents where not copied, the message)
        cases = {
            "no filter": ({"ffmpeg-sandbox-exec": None}, "the seccomp filter is missing: {}/ffmpeg-sandbox.bpf"),
            "no launcher": ({"ffmpeg-sandbox.bpf": None}, "ffmpeg-sandbox-exec is missing: {}/ffmpeg-sandbox-exec"),
            "a damaged filter": ({"ffmpeg-sandbox-exec": None, "ffmpeg-sandbox.bpf": b"\0" * 12},
                                 "cannot read the seccomp filter: Invalid argument"),
            "a filter that the kernel refuses": ({"ffmpeg-sandbox-exec": None, "ffmpeg-sandbox.bpf": b"\0" * 16},
                                                 "cannot load the seccomp filter: Invalid argument"),
            "a damaged deny-list": ({"ffmpeg-sandbox-exec": None, "ffmpeg-sandbox.bpf": None,
                                     "ffmpeg-sandbox-deny-list.bpf": b"\0" * 12}, "cannot create the sandbox: bwrap: "),
        }
        for name, (files, message) in cases.items():
            with self.subTest(case=name):
                folder = self.path(name.replace(" ", "-"))
                os.mkdir(folder)
                shutil.copy(ss.SANDBOX, folder)
                for file, contents in files.items():
                    if contents is None:
                        shutil.copy(os.path.join(beside, file), folder)
                    else:
                        with open(os.path.join(folder, file), "wb") as f:
                            f.write(contents)
                chosen = {"FFMPEG_SANDBOX_FILTER": "deny-list"} if "ffmpeg-sandbox-deny-list.bpf" in files else {}
                run = run_worker([self.media], ffmpeg=os.path.join(folder, "ffmpeg-sandbox"),
                                 env=self.environment(**chosen))
                self.assertEqual((run.status, run.stdout), (1, READY), run.stderr)
                expected = b"error: ffmpeg failed: ffmpeg-sandbox: " + message.format(folder).encode()
                self.assertTrue(run.stderr.startswith(expected), run.stderr)
                self.assertEqual(run.stderr.count(b"\n"), 1, run.stderr)
                self.assertFalse(os.path.exists(self.mark), "ffmpeg ran unconfined")

    def test_refused_inputs_through_the_worker(self):
        cases = {
            "a folder": (self.tmp, f"the input is not a regular file: {self.tmp}"),
            "a protocol URL": ("http://127.0.0.1:9/x.wav",
                               "the input is a protocol URL, not a file: http://127.0.0.1:9/x.wav"),
        }
        for name, (media, message) in cases.items():
            with self.subTest(case=name):
                run = run_worker([media], ffmpeg=ss.SANDBOX, env=self.environment())
                self.assert_refused_by_worker(run, message)

    def test_refused_arguments_and_programs(self):
        fifo = self.path("input.fifo")
        os.mkfifo(fifo)
        # A regular file whose name ffmpeg would still read as a protocol.
        with open(self.path("concat:sound.wav|sound.wav"), "wb"):
            pass
        not_executable = self.path("not-executable")
        with open(not_executable, "w") as f:
            f.write("#!/bin/sh\n")
        output = self.path("output.raw")
        worker_args = ss.worker_arguments
        # name: (arguments, environment changes, standard output to a file, the message)
        cases = {
            "a FIFO": (worker_args(fifo), {}, False, f"the input is not a regular file: {fifo}"),
            "a missing file": (worker_args("missing.wav"), {}, False,
                               "the input does not exist: missing.wav"),
            "a name with a line feed": (worker_args("a\nb.wav"), {}, False,
                                        "the input does not exist: $'a\\nb.wav'"),
            "concat: naming a file": (worker_args("concat:sound.wav|sound.wav"), {}, False,
                                      "the input is a protocol URL, not a file: "
                                      "concat:sound.wav\\|sound.wav"),
            "file: naming a file": (worker_args("file:sound.wav"), {}, False,
                                    "the input is a protocol URL, not a file: file:sound.wav"),
            "standard input": (worker_args("-"), {}, False,
                               "the input is a protocol URL, not a file: -"),
            "an output file in place of the pipe": (
                [*ss.BEFORE_INPUT, "sound.wav", *ss.AFTER_INPUT[:-1], output], {}, False,
                f"expected the worker's ffmpeg arguments, got {output} as argument 16"),
            "one argument more": ([*worker_args("sound.wav"), "-y"], {}, False,
                                  "expected the worker's ffmpeg arguments, got 17 arguments"),
            "a program not on PATH": (worker_args("sound.wav"), {"FFMPEG": "no-such-ffmpeg"}, False,
                                      "no-such-ffmpeg not found on PATH"),
            "a program that cannot run": (worker_args("sound.wav"), {"FFMPEG": not_executable}, False,
                                          f"{not_executable} is not an executable file"),
            "a filter that is neither list": (worker_args("sound.wav"), {"FFMPEG_SANDBOX_FILTER": "none"}, False,
                                              "FFMPEG_SANDBOX_FILTER is allow-list or deny-list, not none"),
            "standard output a file": (worker_args("sound.wav"), {}, True,
                                       "standard output is a file; give ffmpeg a pipe"),
            # worker-batch's probe of a duration: its list alone, its input
            # checked as the worker's.
            "the probe's list changed": (
                [a if a != "format=duration" else "format" for a in ss.probe_arguments("sound.wav")],
                {}, False, "expected worker-batch's ffprobe arguments, got format as argument 4"),
            "the probe's list with one more": ([*ss.probe_arguments("sound.wav"), "-y"], {}, False,
                                               "expected worker-batch's ffprobe arguments, got 9 arguments"),
            "the probe of a protocol": (ss.probe_arguments("concat:sound.wav|sound.wav"), {}, False,
                                        "the input is a protocol URL, not a file: "
                                        "concat:sound.wav\\|sound.wav"),
            "the probe's program not on PATH": (ss.probe_arguments("sound.wav"),
                                                {"FFPROBE": "no-such-ffprobe"}, False,
                                                "no-such-ffprobe not found on PATH"),
        }
        if os.geteuid() == 0:
            private = self.path("private.wav")
            shutil.copy(self.media, private)
            os.chmod(private, 0o600)
            cases["as root, an input that others cannot read"] = (
                worker_args(private), {}, False,
                f"started as root, the sandbox runs as uid 1879113727, and the input is not readable by others: "
                f"{private}")
        for name, (args, changes, to_file, message) in cases.items():
            with self.subTest(case=name):
                with open(output if to_file else os.devnull, "wb") as out:
                    completed = subprocess.run(
                        [ss.SANDBOX, *args], cwd=self.tmp, env=self.environment(**changes),
                        stdin=subprocess.DEVNULL, stdout=out if to_file else subprocess.PIPE,
                        stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(completed.returncode, 1, completed.stderr)
                self.assertEqual(completed.stderr, f"ffmpeg-sandbox: {message}\n".encode())
                self.assertIn(completed.stdout, (None, b""))
                self.assertFalse(os.path.exists(self.mark), "ffmpeg ran unconfined")


if __name__ == "__main__":
    harness.main()
