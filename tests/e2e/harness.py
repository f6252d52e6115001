"""Runs the real worker binary with the real ffmpeg on generated media."""

import json
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest
from typing import NamedTuple

import numpy as np

WORKER = os.environ["WORKER_BIN"]
MODELS = os.environ["WORKER_TEST_MODELS_DIR"]
FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
# One processor: plan (1, 1), so windows are handed over three at a time.
ONE_CPU = "0"
# Far longer than any run of the suites takes, under any sanitizer on a busy
# machine: a run that outlives it has hung, and fails its test.
RUN_DEADLINE_SECONDS = 120
# Before every program a test starts: it is killed when the test process
# ends, however that ends (ctest's own timeout among the ways), so that
# nothing a test started outlives it. The worker's ffmpeg dies with the worker.
TIED_TO_TEST = [shutil.which("setpriv") or "/usr/bin/setpriv", "--pdeathsig", "KILL"]

# The command of a run that hung: once one has, every later run would too,
# and the suite fails at once instead of sitting out each deadline.
_hung = []


def run_program(cmd, deadline=RUN_DEADLINE_SECONDS, **kwargs):
    """subprocess.run of cmd, tied to the test process, within deadline: a run
    that takes longer is killed and fails the test, as does every later one."""
    if _hung:
        raise AssertionError(f"not run, since an earlier run hung: {_hung[0]}")
    try:
        return subprocess.run(TIED_TO_TEST + list(cmd), timeout=deadline, **kwargs)
    except subprocess.TimeoutExpired:
        _hung.append(shlex.join(cmd))
        raise AssertionError(f"had not ended after {deadline} s, so killed: {_hung[0]}") from None


def parse_lines(stdout):
    """Every standard-output line parsed; fails on a line that is not JSON."""
    text = stdout.decode("utf-8")
    if not (text == "" or text.endswith("\n")):
        raise AssertionError(f"unterminated output: {text[-200:]!r}")
    return [json.loads(line) for line in text.splitlines()]


class Run:
    def __init__(self, completed):
        self.status = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr

    @property
    def lines(self):
        return parse_lines(self.stdout)

    @property
    def transcripts(self):
        lines = self.lines
        assert lines and lines[0] == {"ready": True}, f"no ready line first: {self.stdout!r}"
        return lines[1:]

    @property
    def report(self):
        """The last line of standard error: the error report (the engine may print before it)."""
        lines = self.stderr.decode("utf-8", "replace").rstrip("\n").split("\n")
        return lines[-1]


def worker_command(args, model="plain", ffmpeg=FFMPEG, cpus=None, binary=WORKER):
    """The command line of a run; model is a name under MODELS or an absolute
    path, and None leaves an option (or taskset) out."""
    cmd = [binary]
    if model is not None:
        cmd += ["--model", os.path.join(MODELS, model)]
    if ffmpeg is not None:
        cmd += ["--ffmpeg", ffmpeg]
    cmd += list(args)
    if cpus is not None:
        cmd = ["taskset", "-c", cpus] + cmd
    return cmd


def run_worker(args, model="plain", ffmpeg=FFMPEG, cpus=None, deadline=RUN_DEADLINE_SECONDS,
               binary=WORKER, **kwargs):
    completed = run_program(worker_command(args, model, ffmpeg, cpus, binary), deadline,
                            stdin=subprocess.DEVNULL, capture_output=True, **kwargs)
    return Run(completed)


def ffmpeg(*args):
    """Runs ffmpeg quietly, overwriting its output; fails if it fails."""
    run_program([FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args],
                check=True)


def transcode(source, target, *ffmpeg_args):
    ffmpeg("-i", source, *ffmpeg_args, target)


def delivered_samples(path):
    """The float samples (int16 / 32768) that ffmpeg delivers of path when
    given the worker's own arguments, a last odd byte dropped as it drops it."""
    out = run_program([FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-ss", "0.000",
                       "-i", path, "-vn", "-ac", "1", "-ar", "16000", "-f", "s16le", "pipe:1"],
                      stdin=subprocess.DEVNULL, capture_output=True, check=True).stdout
    pcm = np.frombuffer(out, dtype="<i2", count=len(out) // 2)
    return pcm.astype(np.float32) / 32768.0


class MediaTestCase(unittest.TestCase):
    """A test case with a temporary folder for its media."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="worker-e2e-")
        cls.tmp = cls._tmp.name

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.tmp, name)


class Process(NamedTuple):
    pid: int
    state: str
    parent: int
    session: int
    cmdline: bytes  # the arguments, each ended by a NUL


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the name, from the state on; None once it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    # The name in parentheses may hold spaces and parentheses; the fields after it do not.
    return stat[stat.rindex(")") + 2:].split()


def processes():
    """The processes /proc lists, as they are read; one that ends meanwhile is left out."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = stat_fields(entry)
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if fields is not None:
            yield Process(int(entry), fields[0], int(fields[1]), int(fields[3]), cmdline)


def write_script(path, text):
    """An executable file at path holding text; returns path."""
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def path_without(folder, name):
    """folder made to hold a link to every program on PATH but name, the
    first of each name as PATH finds it; returns folder."""
    os.mkdir(folder)
    for where in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(where):
            continue
        for program in os.listdir(where):
            link = os.path.join(folder, program)
            if program != name and not os.path.lexists(link):
                os.symlink(os.path.join(where, program), link)
    return folder


def all_words(run):
    return [w for line in run.transcripts for w in line["words"]]


def main():
    unittest.main(verbosity=2)
