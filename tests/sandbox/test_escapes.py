"""What a decoder taken over by its input could do from inside the sandbox:
a stand-in ffmpeg (escape_attempts.c, compiled here with its targets built
in) tries every attack of the table below. Run as --ffmpeg itself, each
attack works where the test's rights allow it, which shows that the attack
is real; through the sandbox every one fails, and the transcript is the
one ffmpeg gives. Beside the table: the descriptors and standard input of
a caller other than the worker, a process that tries to outlive the
worker's SIGKILL, and the input swapped for a link to a folder or a FIFO
while the wrapper checks and binds it. Then (Quotas) what the user's or the
machine's quotas count and what the host tells, the session, and a
terminal as standard output or error."""

import ctypes
import fcntl
import json
import os
import secrets
import shutil
import signal
import resource
import socket
import subprocess
import termios
import time

import faults_support as fs
import harness
import make_tones
from harness import run_worker

import sandbox_support as ss

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "escape_attempts.c")
BESIDE = "beside.txt"
KEY, PAYLOAD = "worker-escape-key", "not for ffmpeg either"
SECRET, SECRET_VALUE = "AWS_SECRET_ACCESS_KEY", "not for ffmpeg at all"
MODES = ("report", "decode", "survive", "look", "swap")
# What is left of a run this long after the worker is killed is a survivor.
SURVIVOR_SECONDS = 4.0
SWAP_STARTS = 60
KEYCTL_JOIN_SESSION_KEYRING, KEY_SPEC_SESSION_KEYRING = 1, -3
# (soft, hard) of core, file size, descriptors, address space, processes
# and threads, queued signals, message queue bytes, locked memory.
LIMITS = f"0 0, 0 0, 64 64, {4 << 30} {4 << 30}, 1024 1024, 64 64, 0 0, {64 << 10} {64 << 10}"


def build_stand_ins(folder, modes, **defines):
    """escape_attempts.c compiled once in folder with defines over the
    shared ones, copied as escape-MODE for each mode (the program picks its
    mode by its name); returns {mode: path}."""
    built = ss.compile_c(SOURCE, os.path.join(folder, "escape"),
                         {"ESCAPE_BESIDE": BESIDE, "ESCAPE_KEY": KEY, "ESCAPE_SECRET": SECRET,
                          "ESCAPE_FFMPEG": shutil.which(harness.FFMPEG), **defines})
    stand_ins = {}
    for mode in modes:
        stand_ins[mode] = os.path.join(folder, f"escape-{mode}")
        shutil.copy(built, stand_ins[mode])
    return stand_ins


def assert_column(case, table, outcomes, column, check):
    """Every attack of table reported, and each outcome checked by check
    (assertIn where a column holds sets of outcomes, assertEqual where it
    holds one) against its column, unless that is None."""
    case.assertEqual(sorted(outcomes), sorted(table))
    for name, expected in table.items():
        with case.subTest(attack=name, column=column):
            if expected[column] is not None:
                check(outcomes[name], expected[column])


def own_session_keyring_with_key():
    """A fresh session keyring for this test and the runs it starts, so that
    the key it adds is nobody else's; the key's payload is what leaks."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    if libc.syscall(250, KEYCTL_JOIN_SESSION_KEYRING, None) < 0:
        raise OSError(ctypes.get_errno(), "keyctl(KEYCTL_JOIN_SESSION_KEYRING)")
    payload = PAYLOAD.encode()
    if libc.syscall(248, b"user", KEY.encode(), payload, len(payload), KEY_SPEC_SESSION_KEYRING) < 0:
        raise OSError(ctypes.get_errno(), "add_key")


def tracing_allowed():
    """Whether this test's rights let a process trace its parent."""
    try:
        with open("/proc/sys/kernel/yama/ptrace_scope") as f:
            scope = int(f.read())
    except OSError:
        scope = 0
    return os.geteuid() == 0 or scope == 0


def io_uring_allowed():
    try:
        with open("/proc/sys/kernel/io_uring_disabled") as f:
            return int(f.read()) == 0
    except OSError:
        return True


class EscapeAttempts(harness.MediaTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fs.become_subreaper()
        own_session_keyring_with_key()
        cls.wav = cls.path("tones.wav")
        make_tones.write_tones(cls.wav, make_tones.even_schedule(60)[0], 40.0)
        with open(cls.path(BESIDE), "w") as f:
            f.write("not for ffmpeg")
        cls.outside = cls.path("outside")
        os.mkdir(cls.outside)
        cls.server = socket.create_server(("127.0.0.1", 0))
        cls.server.setblocking(False)
        # Where the attacks write in /tmp: a fresh name each run, removed after.
        cls.written = f"worker-sandbox-{secrets.token_hex(8)}.txt"
        cls.stand_ins = cls.path("stand-ins")
        os.mkdir(cls.stand_ins)
        cls.stand_in = build_stand_ins(cls.stand_ins, MODES, ESCAPE_PORT=cls.server.getsockname()[1],
                                       ESCAPE_PID=os.getpid(), ESCAPE_WRITE=cls.written,
                                       ESCAPE_OUTSIDE=cls.outside)
        root = os.geteuid() == 0
        # attack: (what it gives unconfined, confined under the allow-list,
        # under the deny-list), each a set of outcomes; None where the
        # outcome outside depends on the machine alone. The allow-list
        # refuses many attacks at their first call, where the deny-list
        # leaves them to the layers behind it.
        cls.table = {
            "connect": ({"ok"}, {"ENOSYS"}, {"ECONNREFUSED", "ENETUNREACH"}),
            "read beside the input": ({"read not for ffmpeg"}, {"ENOENT"}, {"ENOENT"}),
            "write beside the input": ({"ok"}, {"EROFS"}, {"EROFS"}),
            "write in /tmp": ({"ok"}, {"EROFS"}, {"EROFS"}),
            "write outside": ({"ok"}, {"ENOENT"}, {"ENOENT"}),
            # No /proc, and none of the host's processes in its namespace.
            "list processes": ({"seen"}, {"ENOENT"}, {"ENOENT", "not seen"}),
            "signal a process outside": ({"ok"}, {"ENOSYS"}, {"ESRCH"}),
            "effective capabilities": (None if root else {"0"}, {"ENOSYS"}, {"0"}),
            "new user namespace": (None, {"EPERM"}, {"EPERM"}),
            "read the session keyring's key": ({f"read {PAYLOAD}"}, {"EPERM"}, {"EPERM"}),
            "add a key": ({"ok"}, {"EPERM"}, {"EPERM"}),
            "start processes": ({"500 started"}, {"ENOSYS"}, {"EPERM"}),
            "trace the parent": ({"ok"} if tracing_allowed() else {"EPERM"}, {"EPERM"}, {"EPERM"}),
            "read memory through process_vm_readv": ({"ok"}, {"EPERM"}, {"EPERM"}),
            "map 5 GiB": ({"ok"}, {"ENOMEM"}, {"ENOMEM"}),
            "System V shared memory": ({"ok"}, {"EPERM"}, {"EPERM"}),
            "long symbolic link in /tmp": ({"ok"}, {"ENOSYS"}, {"EROFS"}),
            "io_uring": ({"ok"} if io_uring_allowed() else None, {"EPERM"}, {"EPERM"}),
            "secret variable": ({f"seen {SECRET_VALUE}"}, {"not seen"}, {"not seen"}),
            # bwrap names the working directory it gives.
            "environment variable names": (None, {"PWD"}, {"PWD"}),
            # The worker closes them and gives /dev/null: see the direct runs.
            "descriptors above 2": ({"none"}, {"none"}, {"none"}),
            "standard input": ({"end of file"}, {"end of file"}, {"end of file"}),
            # Nothing inside may raise them again.
            "limits": (None, {LIMITS}, {LIMITS}),
        }

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        super().tearDownClass()

    def setUp(self):
        self.connections()
        self.addCleanup(self.remove_written)

    def remove_written(self):
        for folder in (self.tmp, "/tmp", self.outside):
            try:
                os.unlink(os.path.join(folder, self.written))
            except FileNotFoundError:
                pass

    def environment(self, mode, filter_name="allow-list"):
        return os.environ | {"FFMPEG": self.stand_in[mode], SECRET: SECRET_VALUE,
                             "FFMPEG_SANDBOX_FILTER": filter_name}

    def attacks(self, program, filter_name="allow-list"):
        """What the stand-in reports of its attacks when run through program."""
        run = run_worker([self.wav], ffmpeg=program, env=self.environment("report", filter_name))
        self.assertEqual(run.status, 1, run.stderr)
        prefix = b"error: ffmpeg failed: "
        self.assertTrue(run.stderr.startswith(prefix), run.stderr)
        return ss.report(run.stderr[len(prefix):], filter_name if program == ss.SANDBOX else None)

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

    def test_every_attack_works_without_the_sandbox(self):
        outcomes = self.attacks(self.stand_in["report"])
        assert_column(self, self.table, outcomes, 0, self.assertIn)
        if os.geteuid() == 0:
            self.assertNotEqual(outcomes["effective capabilities"], "0")
        self.assertIn(SECRET, outcomes["environment variable names"].split())
        self.assertEqual(self.connections(), 1)
        self.assertEqual(len(self.written_files()), 3)

    def test_every_attack_fails_in_the_sandbox(self):
        for column, filter_name in enumerate(ss.FILTER_NAMES, start=1):
            with self.subTest(filter=filter_name):
                assert_column(self, self.table, self.attacks(ss.SANDBOX, filter_name), column, self.assertIn)
                self.assertEqual(self.connections(), 0)
                self.assertEqual(self.written_files(), [])

    def test_the_transcript_is_unchanged_after_the_attacks(self):
        expected = run_worker([self.wav])
        self.assertEqual(expected.status, 0, expected.stderr)
        run = run_worker([self.wav], ffmpeg=ss.SANDBOX, env=self.environment("decode"))
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertEqual(run.stdout, expected.stdout)
        self.assertEqual(self.connections(), 0)
        self.assertEqual(self.written_files(), [])

    def test_descriptors_of_another_caller(self):
        """Started by something other than the worker: an extra open file, a
        pipe, a socket and standard input with text in it."""
        pair = socket.socketpair()
        read_end, write_end = os.pipe()
        extra = open(self.path(BESIDE), "rb")
        for closing in (pair[0].close, pair[1].close, extra.close,
                        lambda: os.close(read_end), lambda: os.close(write_end)):
            self.addCleanup(closing)
        inherited = (extra.fileno(), read_end, pair[1].fileno())
        # name: (command, what it sees of descriptors above 2, of standard input)
        cases = {
            "unconfined": ([self.stand_in["report"]], " ".join(map(str, sorted(inherited))), "read typed"),
            "confined": ([ss.SANDBOX], "none", "end of file"),
        }
        for name, (program, descriptors, standard_input) in cases.items():
            with self.subTest(case=name):
                completed = subprocess.run(
                    [*program, *ss.worker_arguments(self.wav)], input=b"typed",
                    env=self.environment("report"), pass_fds=inherited, capture_output=True, timeout=60)
                self.assertEqual(completed.returncode, 1, completed.stderr)
                outcomes = ss.report(completed.stderr, "allow-list" if name == "confined" else None)
                self.assertEqual(outcomes["descriptors above 2"], descriptors)
                self.assertEqual(outcomes["standard input"], standard_input)

    def test_the_launcher_alone(self):
        """ffmpeg-sandbox-exec without bwrap or the filter, the stand-in in
        bwrap's place: the keyring and the descriptors are its own layer,
        not the filter's (the input kept as 3, standard error as 4). Its
        report, written before any sandbox is made, comes back as the
        launcher's one line."""
        launcher = os.path.join(os.path.dirname(ss.SANDBOX), "ffmpeg-sandbox-exec")
        extra, kept = open(self.path(BESIDE), "rb"), open(self.path(BESIDE), "rb")
        self.addCleanup(extra.close)
        self.addCleanup(kept.close)
        # Run by root, the launcher runs the stand-in as the sandbox's own user.
        os.chmod(self.tmp, 0o755)
        completed = subprocess.run(
            [launcher, "outside", self.wav, self.wav, str(kept.fileno()), "--", self.stand_in["report"],
             *ss.worker_arguments(self.wav)],
            env=self.environment("report"), stdin=subprocess.DEVNULL, pass_fds=(extra.fileno(), kept.fileno()),
            capture_output=True, timeout=60)
        self.assertEqual(completed.returncode, 1, completed.stderr)
        prefix = b"ffmpeg-sandbox: cannot create the sandbox: "
        self.assertTrue(completed.stderr.startswith(prefix), completed.stderr)
        outcomes = json.loads(completed.stderr[len(prefix):])
        # A fresh session keyring: the key is not there to find.
        self.assertEqual(outcomes["read the session keyring's key"], "ENOKEY")
        self.assertEqual(outcomes["descriptors above 2"], f"3 4 {kept.fileno()}")

    def survivors(self, program):
        """The worker killed while the stand-in waits, having tried to start
        a process of its own and to trace its parent: the pids of this run's
        processes still there after SURVIVOR_SECONDS."""
        worker = subprocess.Popen(harness.worker_command([self.wav], ffmpeg=program),
                                  env=self.environment("survive"), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        def stand_in_waiting():
            return any(name == "escape-survive" for _, name in ss.descendants(worker.pid))
        self.assertTrue(fs.wait_until(stand_in_waiting, 30), "the stand-in never started")
        # Its attempts take microseconds; leave them time on a busy machine.
        time.sleep(0.5)
        worker.send_signal(signal.SIGKILL)
        worker.wait()
        time.sleep(SURVIVOR_SECONDS)
        marker = self.stand_ins.encode()
        left = [p.pid for p in harness.processes() if marker in p.cmdline]
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        fs.reap_leftovers()
        return left

    def test_nothing_outlives_the_worker(self):
        # The worker kills its own child as it dies; the child's child lives on.
        self.assertNotEqual(self.survivors(self.stand_in["survive"]), [],
                            "unconfined, the stand-in's own process should outlive the worker")
        self.assertEqual(self.survivors(ss.SANDBOX), [])

    def test_the_input_swapped(self):
        """Something with write access to the input's folder exchanges the
        input and a link to a folder, or a FIFO, over and over, while the
        input is checked, opened and bound: unconfined, ffmpeg opens the
        other at times; through the sandbox never, and nothing waits on the
        FIFO: the swap is refused or the file bound (once the swaps stop,
        the file is what it sees)."""
        folder = self.path("swapping")
        os.mkdir(folder)
        os.mkdir(os.path.join(folder, "private"))
        media = os.path.join(folder, "media.wav")
        shutil.copy(self.wav, media)
        os.symlink("private", os.path.join(folder, "link"))
        os.mkfifo(os.path.join(folder, "fifo"))
        def outcome(stderr):
            """What the stand-in saw, or "refused" where the wrapper or bwrap
            (whose own check of the bound file catches a swap after ours)
            stopped before it ran."""
            if stderr.startswith((b"ffmpeg-sandbox: ", b"bwrap: ")) and stderr.count(b"\n") == 1:
                return "refused"
            return stderr.decode().rstrip("\n")
        def look(program):
            # A run that waited on the FIFO would pass this deadline.
            completed = subprocess.run([*program, *ss.worker_arguments(media)], env=self.environment("look"),
                                       stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
            return outcome(completed.stderr)
        # swapped in: what the stand-in sees of it unconfined
        for other, seen in {"link": "folder", "fifo": "other"}.items():
            swapper = subprocess.Popen([self.stand_in["swap"], media, os.path.join(folder, other)])
            self.addCleanup(swapper.wait)
            self.addCleanup(swapper.kill)
            # name: (command, outcomes it may give, one it must give at times)
            cases = {
                "unconfined": ([self.stand_in["look"]], {"file", seen}, seen),
                "confined": ([ss.SANDBOX], {"file", "refused"}, None),
            }
            for name, (program, allowed, must) in cases.items():
                with self.subTest(other=other, case=name):
                    outcomes = {look(program) for _ in range(SWAP_STARTS)}
                    self.assertLessEqual(outcomes, allowed)
                    if must is not None:
                        self.assertIn(must, outcomes)
            self.assertIsNone(swapper.poll(), "the swapper stopped")
            swapper.kill()
            swapper.wait()
            if not os.path.isfile(media) or os.path.islink(media):
                os.rename(os.path.join(folder, other), media + ".file")
                os.rename(media, os.path.join(folder, other))
                os.replace(media + ".file", media)
            self.assertEqual(look([ss.SANDBOX]), "file")


# A uid of the test's own for what the kernel counts per user, so that no
# one else's quotas are touched; beside the sandbox's own (0x7000ffff).
TEST_UID = 0x7000FFFE
# Threads the stand-in starts outside, where this limit bounds them, and
# locked memory it may take there (it locks 1 MiB).
UNCONFINED_TASKS = 2000
UNCONFINED_LOCKED = 2 << 20


def as_user(uid, tasks=None):
    """A preexec function that drops to uid (from root), with at most tasks
    processes and threads and, then, room to lock the stand-in's 1 MiB."""
    def drop():
        if tasks is not None:
            resource.setrlimit(resource.RLIMIT_NPROC, (tasks, tasks))
            # Where the default is lower; root may raise it, others try.
            soft, hard = resource.getrlimit(resource.RLIMIT_MEMLOCK)
            if soft != resource.RLIM_INFINITY and soft < UNCONFINED_LOCKED:
                high = hard if hard == resource.RLIM_INFINITY else max(hard, UNCONFINED_LOCKED)
                try:
                    resource.setrlimit(resource.RLIMIT_MEMLOCK, (UNCONFINED_LOCKED, high))
                except (ValueError, OSError):
                    pass
        if uid is not None:
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
    return drop


class Quotas(harness.MediaTestCase):
    """What the user's or the machine's quotas count, or nothing counts, and
    what a process learns of the host: a stand-in (escape_attempts.c,
    escape-quotas) tries each; unconfined, in a PID namespace of its own
    under a task limit and as a user of its own, each works; confined, each
    fails, under either filter and for a root caller as for another, where
    the limits inside the sandbox's user namespace hold."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fs.become_subreaper()
        # Reached by the users that the runs below are.
        os.chmod(cls.tmp, 0o755)
        cls.media = cls.path("tone.wav")
        make_tones.write_tones(cls.media, make_tones.even_schedule(4)[0], 4.0)
        cls.stand_in = build_stand_ins(cls.tmp, ("quotas", "terminal", "survive"), ESCAPE_PORT=9, ESCAPE_PID=1,
                                       ESCAPE_WRITE="unused", ESCAPE_OUTSIDE=cls.tmp)
        try:
            site = "seen" if os.listdir("/usr/local") else "empty"
        except FileNotFoundError:
            site = "ENOENT"
        # attack: (unconfined, under the allow-list, under the deny-list);
        # None where the outcome outside depends on the machine alone.
        cls.table = {
            "threads": ("1500 started", "EAGAIN", "EAGAIN"),
            "queued signals": ("1000 queued", "EAGAIN", "EAGAIN"),
            "queued signals by kill": ("1000 queued", "ENOSYS", "EPERM"),
            # The deny-list leaves sockets to the descriptor limit.
            "unix socket queue": ("queued", "ENOSYS", "queued"),
            "vmsplice": ("ok", "ENOSYS", "EPERM"),
            "inotify": ("ok", "EPERM", "EPERM"),
            "message queue": ("ok", "EPERM", "EPERM"),
            "lock 1 MiB": ("ok", "ENOMEM", "ENOMEM"),
            "the machine's memory and load": ("ok", "EPERM", "EPERM"),
            "host name": (socket.gethostname(), "ffmpeg-sandbox", "ffmpeg-sandbox"),
            "/usr/local": (site, "empty", "empty"),
            "controlling terminal": (None, "ENOENT", "ENOENT"),
        }
        root = os.geteuid() == 0
        # caller: the uid it drops to, None for as it is
        cls.callers = {"root": None, "a user of its own": TEST_UID} if root else {"the test's user": None}
        cls.unconfined_user = TEST_UID if root else None

    def tearDown(self):
        fs.reap_leftovers()

    def outcomes(self, command, preexec, env=None):
        completed = subprocess.run([*command, *ss.worker_arguments(self.media)], env=env, preexec_fn=preexec,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(completed.returncode, 1, completed.stderr)
        return ss.report(completed.stderr, (env or {}).get("FFMPEG_SANDBOX_FILTER"))

    def test_every_attack_works_unconfined(self):
        probe = subprocess.run(["unshare", "--user", "--map-root-user", "--pid", "--fork", "true"],
                               preexec_fn=as_user(self.unconfined_user), capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f"no PID namespace for the thread attack: {probe.stderr.decode().strip()}")
        command = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", self.stand_in["quotas"]]
        assert_column(self, self.table, self.outcomes(command, as_user(self.unconfined_user, UNCONFINED_TASKS)), 0,
                      self.assertEqual)

    def test_every_attack_fails_confined(self):
        for column, name in enumerate(ss.FILTER_NAMES, start=1):
            for caller, uid in self.callers.items():
                with self.subTest(filter=name, caller=caller):
                    env = os.environ | {"FFMPEG": self.stand_in["quotas"], "FFMPEG_SANDBOX_FILTER": name}
                    assert_column(self, self.table, self.outcomes([ss.SANDBOX], as_user(uid), env), column,
                                  self.assertEqual)

    def test_a_session_of_its_own(self):
        """The confined program leads no session of its caller's, where a
        terminal would be its caller's too (seen from outside: inside, the
        session's leader is in another PID namespace)."""
        cases = {"unconfined": ([self.stand_in["survive"]], True), "confined": ([ss.SANDBOX], False)}
        for name, (command, callers) in cases.items():
            with self.subTest(case=name):
                run = subprocess.Popen([*command, *ss.worker_arguments(self.media)],
                                       env=os.environ | {"FFMPEG": self.stand_in["survive"]},
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(run.kill)
                found = []
                def waiting():
                    below = [pid for pid, comm in ss.descendants(run.pid) if comm == "escape-survive"]
                    found[:] = [run.pid] if name == "unconfined" else below
                    return bool(found)
                self.assertTrue(fs.wait_until(waiting, 30), "the stand-in never started")
                self.assertEqual(os.getsid(found[0]) == os.getsid(0), callers)
                run.kill()
                run.wait()

    def test_a_terminal_is_refused(self):
        """Standard output or error a terminal, as when the wrapper runs by
        hand: unconfined the stand-in switches echo and line editing off and
        leaves O_NONBLOCK on; the wrapper refuses before anything runs."""
        for stream in ("output", "error"):
            for name, command in {"unconfined": [self.stand_in["terminal"]], "confined": [ss.SANDBOX]}.items():
                with self.subTest(stream=stream, case=name):
                    leader, follower = os.openpty()
                    self.addCleanup(os.close, leader)
                    self.addCleanup(os.close, follower)
                    before = termios.tcgetattr(follower), fcntl.fcntl(follower, fcntl.F_GETFL)
                    streams = {"stdout": follower, "stderr": subprocess.PIPE} if stream == "output" else \
                              {"stdout": subprocess.PIPE, "stderr": follower}
                    completed = subprocess.run([*command, *ss.worker_arguments(self.media)], stdin=subprocess.DEVNULL,
                                               env=os.environ | {"FFMPEG": self.stand_in["terminal"]}, timeout=60,
                                               **streams)
                    self.assertEqual(completed.returncode, 1)
                    after = termios.tcgetattr(follower), fcntl.fcntl(follower, fcntl.F_GETFL)
                    if name == "unconfined":
                        # The stand-in changes the terminal that standard error is.
                        if stream == "error":
                            self.assertNotEqual(after, before)
                        continue
                    self.assertEqual(after, before)
                    message = f"ffmpeg-sandbox: standard {stream} is a terminal; give ffmpeg a pipe\n".encode()
                    if stream == "output":
                        self.assertEqual(completed.stderr, message)
                    else:
                        self.assertEqual(os.read(leader, 4096), message.replace(b"\n", b"\r\n"))


if __name__ == "__main__":
    harness.main()
