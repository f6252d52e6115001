"""The seccomp filter that ffmpeg-sandbox hands to bwrap: every call that
make-seccomp-filter denies fails under it (with its error, or the process
killed for another ABI) and works outside it, with wrong arguments so that
nothing happens (filter_probe.c); the calls it allows behave the same. The
calls that real ffmpeg makes, measured with strace on every format the
tests use, include none that it denies but clone3, which the C library
answers by falling back to clone; and ffmpeg decodes each of those formats
in the sandbox to the very samples it gives outside."""

import errno
import os
import re
import shutil
import subprocess

import harness

import sandbox_support as ss

PROBE_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "filter_probe.c")
FILTER = os.environ["WORKER_SECCOMP_FILTER"]
GENERATOR = os.environ["WORKER_MAKE_SECCOMP_FILTER"]
SECONDS = 4
# format: (file name, ffmpeg's arguments that make it from the test's tone)
FORMATS = {
    "WAV": ("tone.wav", ["-c:a", "pcm_s16le"]),
    "FLAC": ("tone.flac", ["-c:a", "flac"]),
    "MP3": ("tone.mp3", ["-c:a", "libmp3lame"]),
    "AAC": ("tone.m4a", ["-c:a", "aac"]),
    "Opus": ("tone.opus", ["-c:a", "libopus"]),
    "Vorbis": ("tone.ogg", ["-c:a", "libvorbis"]),
    "H.264 video": ("video.mp4", ["-c:v", "libx264", "-c:a", "aac"]),
    "MPEG-4 video": ("video-mpeg4.mp4", ["-c:v", "mpeg4", "-c:a", "aac"]),
}
# Probes of calls the filter allows, and of another ABI, which it kills.
ALLOWED = ("getpid", "a thread", "personality query", "ioctl TCGETS", "socket AF_UNIX", "socket AF_INET6",
           "socket AF_NETLINK")
OTHER_ABIS = ("i386 getpid", "x32 getpid")
# Probes of the conditional rules beside the ones named after their call.
EXTRA_DENIED = {"clone a thread in a new user namespace": "EPERM", "ioctl TIOCLINUX": "EPERM",
                "socket AF_VSOCK": "EAFNOSUPPORT"}
# Denied calls that ffmpeg makes, and why that is as meant.
DENIED_AND_EXPECTED = {"clone3": "glibc starts threads with it, and with clone on ENOSYS"}
STRACE_LINE = re.compile(r"^(?:\d+ +)?(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)(.*)$")


class Filter(harness.MediaTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.probe_program = ss.compile_c(PROBE_SOURCE, cls.path("filter-probe"))
        # name: the error's name, as make-seccomp-filter lists them
        listed = subprocess.run([GENERATOR, "--list"], capture_output=True, text=True, check=True).stdout
        cls.denied = {name: errno.errorcode[int(number)]
                      for name, number in (line.split() for line in listed.splitlines())}
        cls.media = {}
        tone = ["-f", "lavfi", "-i", f"sine=frequency=440:duration={SECONDS}"]
        video = ["-f", "lavfi", "-i", f"testsrc=size=160x120:rate=25:duration={SECONDS}"]
        for kind, (name, codec) in FORMATS.items():
            cls.media[kind] = cls.path(name)
            inputs = video + tone if "video" in kind else tone
            harness.ffmpeg(*inputs, *codec, "-shortest", cls.media[kind])

    def probe(self, filter_path):
        """call: its outcome, under the filter at filter_path or none ("-")."""
        out = subprocess.run([self.probe_program, filter_path], capture_output=True, text=True,
                             check=True, timeout=60).stdout
        return dict(line.split("\t") for line in out.splitlines())

    def test_every_denied_call_fails_inside_and_works_outside(self):
        outside, inside = self.probe("-"), self.probe(FILTER)
        wanted = self.denied | EXTRA_DENIED
        self.assertLessEqual(set(wanted), set(inside), "a denied call without a probe")
        for name, error in wanted.items():
            with self.subTest(call=name):
                self.assertEqual(inside[name], error)
                # Wrong arguments: outside, the kernel's own error or nothing;
                # a socket family that this kernel lacks cannot tell.
                if not (name.startswith("socket") and outside[name] == "EAFNOSUPPORT"):
                    self.assertNotEqual(outside[name], error)
        for name in ALLOWED:
            with self.subTest(call=name):
                self.assertEqual(inside[name], outside[name])
        for name in OTHER_ABIS:
            with self.subTest(call=name, outside=outside[name]):
                # A kernel without the ABI ends the process before the filter.
                if outside[name].startswith("killed"):
                    self.assertTrue(inside[name].startswith("killed"), inside[name])
                else:
                    self.assertEqual(inside[name], "killed SYS")

    def test_ffmpeg_makes_no_denied_call(self):
        """strace -f of ffmpeg itself, with the worker's arguments, on every
        format: the calls by name, and the arguments of the calls that the
        filter denies only with some arguments."""
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed: see scripts/setup")
        conditional = {"clone", "ioctl", "personality", "socket"}
        made = {}
        for kind, media in self.media.items():
            trace = self.path(f"{os.path.basename(media)}.strace")
            with open(os.devnull, "wb") as sink:
                subprocess.run([strace, "-f", "-qq", "-o", trace, harness.FFMPEG, *ss.worker_arguments(media)],
                               stdin=subprocess.DEVNULL, stdout=sink, check=True, timeout=120)
            with open(trace) as f:
                for line in f:
                    match = STRACE_LINE.match(line)
                    if match:
                        made.setdefault(match[1], set()).add(kind)
                        if match[1] in conditional:
                            with self.subTest(call=match[1], line=line):
                                self.assert_allowed_arguments(match[1], match[2])
        self.assertIn("read", made)
        unconditional = set(self.denied) - conditional
        for name in sorted(unconditional & set(made)):
            with self.subTest(call=name, formats=sorted(made[name])):
                self.assertIn(name, DENIED_AND_EXPECTED)

    def assert_allowed_arguments(self, call, arguments):
        if call == "clone":
            self.assertIn("CLONE_THREAD", arguments)
            self.assertNotRegex(arguments, r"CLONE_NEW")
        elif call == "ioctl":
            self.assertNotRegex(arguments, r"TIOCSTI|TIOCLINUX")
        elif call == "socket":
            self.assertRegex(arguments, r"^AF_(UNIX|INET|INET6|NETLINK),")
        else:
            self.assertTrue(arguments.startswith("0xffffffff"), arguments)

    def test_ffmpeg_decodes_every_format_in_the_sandbox(self):
        for kind, media in self.media.items():
            with self.subTest(format=kind):
                outputs = []
                for program in (harness.FFMPEG, ss.SANDBOX):
                    completed = subprocess.run([program, *ss.worker_arguments(media)], stdin=subprocess.DEVNULL,
                                               capture_output=True, timeout=120)
                    self.assertEqual((completed.returncode, completed.stderr), (0, b""))
                    outputs.append(completed.stdout)
                self.assertGreater(len(outputs[0]), SECONDS * 16000)
                self.assertEqual(outputs[1], outputs[0])


if __name__ == "__main__":
    harness.main()
