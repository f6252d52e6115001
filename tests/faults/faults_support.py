"""What the fault and long-input tests share: the worker started with its
output read as it comes, media fed through a FIFO that the test controls,
the child processes left behind, and checks that every line is well formed.

The test process makes itself a child subreaper, so a process that outlives
the worker (its ffmpeg) becomes the test's child and can be waited for."""

import ctypes
import os
import select
import shlex
import signal
import subprocess
import threading
import time

import harness

PR_SET_CHILD_SUBREAPER = 36
# Turns a hang into a failure; no test relies on anything being quick.
WATCHDOG_SECONDS = 120


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def check_lines(testcase, stdout):
    """Every standard-output line is one JSON object of the right shape, the
    ready line first, transcript ends never going back. Returns them."""
    lines = harness.parse_lines(stdout)
    if not lines:
        return lines
    testcase.assertEqual(lines[0], {"ready": True})
    previous_end = float("-inf")
    for line in lines[1:]:
        testcase.assertEqual(sorted(line), ["end", "words"], line)
        testcase.assertGreaterEqual(line["end"], previous_end)
        previous_end = line["end"]
        for word in line["words"]:
            testcase.assertEqual(sorted(word), ["end", "start", "text"], word)
            testcase.assertIsInstance(word["text"], str)
    return lines


def is_gone(pid):
    """Whether the process has ended and been reaped (by its parent, or here
    once it was handed to this subreaper)."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass
    return not os.path.exists(f"/proc/{pid}")


def wait_until(condition, seconds=WATCHDOG_SECONDS):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def reading_from(pid, path):
    """Whether a thread of the process waits in read(2) on the file at path."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                fields = f.read().split()
            if fields[0] == "0" and os.readlink(f"/proc/{pid}/fd/{int(fields[1], 16)}") == path:
                return True
        except (OSError, IndexError, ValueError):
            continue
    return False


def children_of(pid):
    return [p.pid for p in harness.processes() if p.parent == pid]


def first_child(pid):
    """The first child that pid has, once it has one."""
    found = []
    if not wait_until(lambda: found.extend(children_of(pid)) or found):
        raise AssertionError(f"process {pid} started no child")
    return found[0]


def write_wrapper(path, program):
    """A shell script at path that runs program as its own child instead of
    exec'ing it, as a wrapper in ffmpeg's place often does (to add nice or
    ionice, or to enter a container)."""
    return harness.write_script(path, f"#!/bin/sh\n{shlex.quote(program)} \"$@\"\nexit $?\n")


def reap_leftovers():
    """Waits a moment for processes handed to this subreaper to end; returns
    the pids of those still running, after killing them."""
    def none_running():
        try:
            while True:
                pid, _ = os.waitpid(-1, os.WNOHANG)
                if pid == 0:
                    return False
        except ChildProcessError:
            return True
    if wait_until(none_running, 10):
        return []
    left = children_of(os.getpid())
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    wait_until(none_running, 10)
    return left


class StreamingRun:
    """The worker with both outputs collected while it runs, so a test can act
    on the lines as they come."""

    def __init__(self, cmd, stdout=subprocess.PIPE, **kwargs):
        self.process = subprocess.Popen(harness.TIED_TO_TEST + list(cmd), stdin=subprocess.DEVNULL,
                                        stdout=stdout, stderr=subprocess.PIPE, **kwargs)
        self._lock = threading.Condition()
        self._stdout = b""
        self._stderr = b""
        self._readers = [threading.Thread(target=self._collect, args=("_stderr", self.process.stderr),
                                          daemon=True)]
        if self.process.stdout is not None:
            self._readers.append(threading.Thread(
                target=self._collect, args=("_stdout", self.process.stdout), daemon=True))
        for reader in self._readers:
            reader.start()

    def _collect(self, name, stream):
        while True:
            data = stream.read1(65536)
            if not data:
                return
            with self._lock:
                setattr(self, name, getattr(self, name) + data)
                self._lock.notify_all()

    @property
    def pid(self):
        return self.process.pid

    def wait_for_lines(self, count):
        """Waits until `count` complete lines have come; returns them as bytes."""
        with self._lock:
            if not self._lock.wait_for(lambda: self._stdout.count(b"\n") >= count
                                       or self.process.poll() is not None, WATCHDOG_SECONDS):
                raise AssertionError(f"no {count} lines within the watchdog: {self._stdout!r}")
            return self._stdout.split(b"\n")[:count]

    def ffmpeg_pid(self):
        return first_child(self.pid)

    def finish(self):
        """Waits for the end; returns (status, stdout, stderr)."""
        try:
            status = self.process.wait(WATCHDOG_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise AssertionError("the worker did not end within the watchdog")
        self._close_pipes()
        return status, self._stdout, self._stderr

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._close_pipes()

    def _close_pipes(self):
        for reader in self._readers:
            reader.join(WATCHDOG_SECONDS)
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()


class FifoFeed:
    """A FIFO that the test writes media into and holds open: the reader sees
    no end of file until close(), so ffmpeg waits for more once the data is
    taken. Opened read-write, so opening never waits for the reader."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path = path
        self._fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self._stop = threading.Event()
        self._thread = None

    def feed(self, data):
        """Writes data in the background, after what was fed before."""
        if self._thread is not None:
            # Two writers at once would interleave their chunks.
            self._thread.join(WATCHDOG_SECONDS)
        self._thread = threading.Thread(target=self._write, args=(data,), daemon=True)
        self._thread.start()

    def _write(self, data):
        view = memoryview(data)
        while view and not self._stop.is_set():
            _, ready, _ = select.select([], [self._fd], [], 0.05)
            if ready:
                try:
                    view = view[os.write(self._fd, view[:65536]):]
                except BlockingIOError:
                    pass

    def close(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(WATCHDOG_SECONDS)
        os.close(self._fd)
        os.unlink(self.path)


def signal_name(number):
    return signal.Signals(number).name
