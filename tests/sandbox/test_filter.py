"""The seccomp filters that ffmpeg-sandbox hands to bwrap, the allow-list
and the deny-list, against this test's own table of what each must refuse
and what ffmpeg needs: every call probed (filter_probe.c, with wrong
arguments so that nothing happens) gives the filter's answer inside and the
kernel's own outside; the calls that real ffmpeg makes, measured with strace
on every format the tests use, are the ones the table says it needs, with
the arguments it allows; and ffmpeg decodes each of those formats under
either filter to the very samples it gives outside, and ffprobe (run as
worker-batch runs it) tells their durations as it does outside."""

import os
import re
import shutil
import subprocess

import harness

import sandbox_support as ss

PROBE_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "filter_probe.c")
FILTERS = dict(zip(ss.FILTER_NAMES, (os.environ["WORKER_SECCOMP_FILTER"], os.environ["WORKER_SECCOMP_DENY_LIST"])))
SECONDS = 4
VIDEO = ["-f", "lavfi", "-i", f"testsrc=size=160x120:rate=25:duration={SECONDS}"]
# format: (file name, ffmpeg's arguments that make it from the test's tone)
FORMATS = {
    "WAV": ("tone.wav", ["-c:a", "pcm_s16le"]),
    "FLAC": ("tone.flac", ["-c:a", "flac"]),
    "MP3": ("tone.mp3", ["-c:a", "libmp3lame"]),
    "AAC": ("tone.m4a", ["-c:a", "aac"]),
    "Opus": ("tone.opus", ["-c:a", "libopus"]),
    "Vorbis": ("tone.ogg", ["-c:a", "libvorbis"]),
    "MP4, H.264 video": ("video.mp4", [*VIDEO, "-c:v", "libx264", "-c:a", "aac"]),
    "MP4, MPEG-4 video": ("video-mpeg4.mp4", [*VIDEO, "-c:v", "mpeg4", "-c:a", "aac"]),
    "MKV, H.264 video": ("video.mkv", [*VIDEO, "-c:v", "libx264", "-c:a", "libvorbis"]),
    "WebM, VP9 video": ("video.webm", [*VIDEO, "-c:v", "libvpx-vp9", "-c:a", "libopus"]),
    "Ogg, Theora video": ("video.ogv", [*VIDEO, "-c:v", "libtheora", "-c:a", "libvorbis"]),
}
SAME = "as outside"
# What both filters refuse with EPERM: what reaches beyond the one process,
# the machine's state and quotas, and interfaces with a record of bugs.
REFUSED_BY_BOTH = (
    "ptrace", "process_vm_readv", "process_vm_writev", "process_madvise", "pidfd_getfd", "kcmp", "fork",
    "vfork", "keyctl", "add_key", "request_key", "unshare", "setns", "mount", "umount2", "pivot_root",
    "chroot", "open_tree", "move_mount", "fsopen", "fsconfig", "fsmount", "fspick", "mount_setattr",
    "quotactl", "quotactl_fd", "name_to_handle_at", "open_by_handle_at", "bpf", "perf_event_open",
    "userfaultfd", "io_uring_setup", "io_uring_enter", "io_uring_register", "fanotify_init",
    "lookup_dcookie", "mbind", "migrate_pages", "move_pages", "set_mempolicy_home_node", "shmget",
    "shmat", "shmdt", "shmctl", "semget", "semop", "semtimedop", "semctl", "msgget", "msgsnd", "msgrcv",
    "msgctl", "init_module", "finit_module", "delete_module", "create_module", "get_kernel_syms",
    "query_module", "kexec_load", "kexec_file_load", "reboot", "swapon", "swapoff", "acct", "syslog",
    "settimeofday", "clock_settime", "clock_adjtime", "adjtimex", "iopl", "ioperm", "modify_ldt",
    "uselib", "ustat", "sysfs", "_sysctl", "nfsservctl", "vhangup", "sethostname", "setdomainname",
    "inotify_init", "inotify_init1", "inotify_add_watch", "rt_sigqueueinfo", "pidfd_send_signal", "rt_tgsigqueueinfo",
    "mq_open", "mq_timedsend", "mq_notify", "vmsplice", "sysinfo")
# probe: (its outcome under the allow-list, under the deny-list)
EXPECTED = {name: ("EPERM", "EPERM") for name in REFUSED_BY_BOTH} | {
    # The C library falls back to clone on ENOSYS.
    "clone3": ("ENOSYS", "ENOSYS"),
    "clone": ("ENOSYS", "EPERM"),
    "clone a thread in a new user namespace": ("ENOSYS", "EPERM"),
    "personality": ("ENOSYS", "EPERM"),
    "ioctl": ("ENOSYS", "EPERM"),
    "ioctl TIOCLINUX": ("ENOSYS", "EPERM"),
    "socket": ("ENOSYS", "EAFNOSUPPORT"),
    "socket AF_VSOCK": ("ENOSYS", "EAFNOSUPPORT"),
    "kill a realtime signal": ("ENOSYS", "EPERM"),
    # Outside the allow-list, and left to the deny-list.
    "kill": ("ENOSYS", SAME),
    "cachestat": ("ENOSYS", SAME),
    "listmount": ("ENOSYS", SAME),
    "fcntl F_SETFL": ("ENOSYS", SAME),
    "fcntl F_SETPIPE_SZ": ("ENOSYS", SAME),
    "prctl PR_SET_MM": ("ENOSYS", SAME),
    "prlimit64 of another process": ("ENOSYS", SAME),
    "wait4": ("ENOSYS", SAME),
    "mmap writable and executable": ("ENOSYS", SAME),
    "mprotect writable and executable": ("ENOSYS", SAME),
    "mmap huge pages": ("ENOSYS", SAME),
    "personality query": ("ENOSYS", SAME),
    "socket AF_UNIX": ("ENOSYS", SAME),
    "socket AF_INET6": ("ENOSYS", SAME),
    "socket AF_NETLINK": ("ENOSYS", SAME),
    # What ffmpeg needs: allowed by both.
    "getpid": (SAME, SAME),
    "a thread": (SAME, SAME),
    "mmap read-write": (SAME, SAME),
    "mprotect read": (SAME, SAME),
    "fcntl F_GETFD": (SAME, SAME),
    "prlimit64 of itself": (SAME, SAME),
    "prctl PR_GET_NAME": (SAME, SAME),
    "ioctl TCGETS": (SAME, SAME),
}
OTHER_ABIS = ("i386 getpid", "x32 getpid")
# What Debian's ffmpeg calls with the worker's arguments, with its threads,
# on every format above: the allow-list's measurement, written out here.
NEEDED = {
    "read", "write", "pread64", "openat", "close", "newfstatat", "lseek", "access", "statfs", "getdents64",
    "mmap", "munmap", "mprotect", "madvise", "brk", "mlock", "set_mempolicy", "get_mempolicy", "futex",
    "sched_yield", "sched_getaffinity", "rseq", "set_robust_list", "set_tid_address", "exit", "exit_group",
    "rt_sigprocmask", "rt_sigaction", "execve", "arch_prctl", "getpid", "getuid", "getrusage", "getrandom",
    "clone", "ioctl", "fcntl", "prctl", "prlimit64",
}
# Calls it makes that the filters refuse, and why it decodes all the same.
REFUSED_AND_SURVIVED = {
    "clone3": "glibc starts threads with it, and with clone on ENOSYS",
    "mbind": "libnuma's placement hint for its own pages; refused, the pages go where the kernel puts them",
}
# call: what its arguments must match, as strace shows them
ARGUMENTS = {
    "clone": r"flags=CLONE_VM\|CLONE_FS\|CLONE_FILES\|CLONE_SIGHAND\|CLONE_THREAD\|CLONE_SYSVSEM\|"
             r"CLONE_SETTLS\|CLONE_PARENT_SETTID\|CLONE_CHILD_CLEARTID(,| <unfinished)",
    "ioctl": r"^\d+, (TCGETS|TIOCGPGRP)\b",
    "fcntl": r"^\d+, F_(GETFD|SETFD|GETFL|DUPFD|DUPFD_CLOEXEC)\b",
    "prctl": r"^PR_(CAPBSET_READ|SET_NAME|GET_NAME)\b",
    "prlimit64": r"^0, ",
    "mmap": r"^[^,]+, [^,]+, (?!PROT_[A-Z|]*WRITE\|PROT_EXEC|PROT_[A-Z|]*EXEC\|PROT_WRITE)[^,]+, (?![^,]*MAP_HUGETLB)",
    "mprotect": r"^[^,]+, [^,]+, (?!PROT_[A-Z|]*WRITE\|PROT_EXEC|PROT_[A-Z|]*EXEC\|PROT_WRITE)",
}
STRACE_LINE = re.compile(r"^(?:\d+ +)?(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)(.*)$")


class Filter(harness.MediaTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.probe_program = ss.compile_c(PROBE_SOURCE, cls.path("filter-probe"))
        cls.media = {}
        tone = ["-f", "lavfi", "-i", f"sine=frequency=440:duration={SECONDS}"]
        for kind, (name, codec) in FORMATS.items():
            cls.media[kind] = cls.path(name)
            harness.ffmpeg(*tone, *codec, "-shortest", cls.media[kind])

    def probe(self, filter_path):
        """call: its outcome, under the filter at filter_path or none ("-")."""
        out = subprocess.run([self.probe_program, filter_path], capture_output=True, text=True,
                             check=True, timeout=60).stdout
        return dict(line.split("\t") for line in out.splitlines())

    def test_every_call_gives_the_filters_answer(self):
        outside = self.probe("-")
        self.assertEqual(set(outside), set(EXPECTED) | set(OTHER_ABIS), "a probe without an expected outcome")
        for column, (name, path) in enumerate(FILTERS.items()):
            inside = self.probe(path)
            for call, expected in EXPECTED.items():
                wanted = expected[column]
                with self.subTest(filter=name, call=call, outside=outside[call]):
                    if wanted == SAME:
                        self.assertEqual(inside[call], outside[call])
                    else:
                        self.assertEqual(inside[call], wanted)
                        # Wrong arguments: outside, the kernel's own error or
                        # nothing; a call or a socket family that this kernel
                        # lacks (cachestat and listmount are newer than
                        # Debian 12's) cannot tell.
                        if not (outside[call] == wanted and wanted in ("ENOSYS", "EAFNOSUPPORT")):
                            self.assertNotEqual(outside[call], wanted)
            for call in OTHER_ABIS:
                with self.subTest(filter=name, call=call, outside=outside[call]):
                    # A kernel without the ABI ends the process before the filter.
                    if outside[call].startswith("killed"):
                        self.assertTrue(inside[call].startswith("killed"), inside[call])
                    else:
                        self.assertEqual(inside[call], "killed SYS")

    def test_ffmpeg_makes_the_calls_it_needs_and_no_others(self):
        """strace -f of ffmpeg itself, with the worker's arguments, on every
        format: the calls by name, and the arguments of those allowed only
        with some."""
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed: see scripts/setup")
        made = {}
        for kind, media in self.media.items():
            trace = self.path(f"{os.path.basename(media)}.strace")
            with open(os.devnull, "wb") as sink:
                subprocess.run([strace, "-f", "-qq", "-o", trace, harness.FFMPEG, *ss.worker_arguments(media)],
                               stdin=subprocess.DEVNULL, stdout=sink, check=True, timeout=120)
            with open(trace) as f:
                for line in f:
                    match = STRACE_LINE.match(line)
                    if not match:
                        continue
                    made.setdefault(match[1], set()).add(kind)
                    if match[1] in ARGUMENTS and "resumed>" not in line:
                        with self.subTest(call=match[1], line=line):
                            self.assertRegex(match[2], ARGUMENTS[match[1]])
        self.assertIn("read", made)
        for name in sorted(set(made) - NEEDED):
            with self.subTest(call=name, formats=sorted(made[name])):
                self.assertIn(name, REFUSED_AND_SURVIVED)

    def test_a_script_in_ffmpegs_place_under_the_allow_list(self):
        """FFMPEG may name a script that runs ffmpeg: dash and bash each
        run under the allow-list, to the same samples."""
        media = self.media["FLAC"]
        expected = subprocess.run([harness.FFMPEG, *ss.worker_arguments(media)], stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=120).stdout
        ffmpeg = shutil.which(harness.FFMPEG)
        for shell in ("/bin/sh", "/bin/bash"):
            with self.subTest(shell=shell):
                script = harness.write_script(self.path(f"ffmpeg-through-{os.path.basename(shell)}"),
                                              f'#!{shell}\nexec {ffmpeg} -threads 1 "$@"\n')
                completed = subprocess.run([ss.SANDBOX, *ss.worker_arguments(media)], stdin=subprocess.DEVNULL,
                                           env=os.environ | {"FFMPEG": script}, capture_output=True, timeout=120)
                self.assertEqual((completed.returncode, completed.stderr), (0, b""))
                self.assertEqual(completed.stdout, expected)

    def test_ffmpeg_decodes_every_format_under_either_filter(self):
        for kind, media in self.media.items():
            expected = subprocess.run([harness.FFMPEG, *ss.worker_arguments(media)], stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=120)
            self.assertEqual((expected.returncode, expected.stderr), (0, b""))
            self.assertGreater(len(expected.stdout), SECONDS * 16000)
            for name in FILTERS:
                with self.subTest(format=kind, filter=name):
                    completed = subprocess.run([ss.SANDBOX, *ss.worker_arguments(media)], stdin=subprocess.DEVNULL,
                                               env=os.environ | {"FFMPEG_SANDBOX_FILTER": name},
                                               capture_output=True, timeout=120)
                    self.assertEqual((completed.returncode, completed.stderr), (0, b""))
                    self.assertEqual(completed.stdout, expected.stdout)

    def test_ffprobe_tells_every_formats_duration_under_either_filter(self):
        ffprobe = shutil.which("ffprobe")
        if ffprobe is None:
            self.skipTest("no ffprobe on PATH")
        for kind, media in self.media.items():
            expected = subprocess.run([ffprobe, *ss.probe_arguments(media)], stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=60)
            self.assertEqual((expected.returncode, expected.stderr), (0, b""))
            self.assertAlmostEqual(float(expected.stdout), SECONDS, delta=0.1)
            for name in FILTERS:
                with self.subTest(format=kind, filter=name):
                    completed = subprocess.run([ss.SANDBOX, *ss.probe_arguments(media)], stdin=subprocess.DEVNULL,
                                               env=os.environ | {"FFMPEG_SANDBOX_FILTER": name, "FFPROBE": ffprobe},
                                               capture_output=True, timeout=60)
                    self.assertEqual((completed.returncode, completed.stderr), (0, b""))
                    self.assertEqual(completed.stdout, expected.stdout)


if __name__ == "__main__":
    harness.main()
