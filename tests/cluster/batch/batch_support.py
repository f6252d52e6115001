"""What the worker-batch tests share: a folder of generated recordings with
awkward names and damaged ones, worker-batch installed beside the worker
under test, an ffmpeg wrapper that records each run's mask, times and
input, and the checks on the outputs and on the masks."""

import itertools
import os
import re
import shlex
import shutil
import signal
import subprocess
import time
import unittest

import harness

import make_tones

SOURCE_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "..")
SCRIPT = os.path.join(SOURCE_DIR, "src", "batch", "worker-batch")
MODULES = os.path.join(SOURCE_DIR, "src", "batch", "worker_batch")
MODEL = os.path.join(harness.MODELS, "tdt")

# rel name below the recordings folder: (tone count, seconds). Spaces,
# quotes, a newline, a leading '-', a name that reads as an ffmpeg protocol,
# a sub-folder; one in FLAC, which the worker hands to ffmpeg as it is.
RECORDINGS = {
    "first take.wav": (30, 20.0),
    "-lead.wav": (25, 16.0),
    "new\nline.wav": (20, 14.0),
    "concat:a|b.wav": (20, 12.0),
    "sub/o'clock.flac": (30, 22.0),
    'sub/deeper/"quoted" \\ name.wav': (15, 10.0),
}
# A text file named as an MP3, and an empty WAV: ffmpeg reads neither.
DAMAGED = {"sub/notes.mp3": b"not a recording\n", "empty.wav": b""}

# Records the run's processors (inherited from the worker), when it ran and
# its input (the argument after -i, as hex: names may hold newlines), then
# runs ffmpeg as its child. WRAPPER_LOG names the log, WRAPPER_DELAY makes
# runs overlap, WRAPPER_ARGS goes before ffmpeg's arguments (-re: slow runs).
WRAPPER = r"""#!/bin/bash
set -u
input=
prev=
for a in "$@"; do [[ "$prev" == -i ]] && input=$a; prev=$a; done
start=$(date +%s.%N)
sleep "${WRAPPER_DELAY:-0}"
ffmpeg ${WRAPPER_ARGS:-} "$@"
status=$?
mask=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
hex=$(printf '%s' "$input" | od -An -v -tx1 | tr -d ' \n')
printf '%s %s %s %s\n' "$mask" "$start" "$(date +%s.%N)" "$hex" >>"$WRAPPER_LOG"
exit $status
"""


def write_mp3s(folder, work):
    """In folder: whole.mp3 (35 s of tones), cut.mp3 (its first quarter, as
    `head -c` leaves it: its header still claims the whole) and damaged.mp3
    (a fifth of it overwritten in its middle); work holds the WAV made on
    the way."""
    os.makedirs(folder)
    wav = os.path.join(work, "whole.wav")
    tones(wav, count=30, seconds=35.0)
    whole = os.path.join(folder, "whole.mp3")
    harness.transcode(wav, whole)
    data = read(whole)
    n = len(data)
    for name, damaged in [("cut.mp3", data[:n // 4]),
                          ("damaged.mp3", data[:n // 3] + bytes(n // 5) + data[n // 3 + n // 5:])]:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(damaged)
    return folder


def short_reasons(testcase, stderr, folder, names):
    """The summary's reason for each short input of names, checked to be
    the same at once after its name (where GNU parallel tags it)."""
    text = stderr.decode()
    lines = summary(stderr)
    reasons = {}
    for name in names:
        path = os.path.join(folder, name)
        line = next((x for x in lines if x.startswith(f"worker-batch: short: {path}: ")), None)
        testcase.assertIsNotNone(line, f"{name} not short: {text}")
        reasons[name] = line.split(": ", 3)[3]
        testcase.assertRegex(reasons[name], r"^its transcript ends at [0-9.]+ s of 35\.[0-9]+ s by ")
        testcase.assertIn(f"worker-batch: {path}:\t{reasons[name]}\n", text)
    return reasons


def tones(path, count=4, seconds=3.0):
    """A recording of tones the test model reads, its folders made."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    make_tones.write_tones(path, make_tones.even_schedule(count)[0], seconds)


def cpu_list(text):
    """The processors of a list such as 0-3,8."""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return frozenset(cpus)


def list_text(cpus):
    return ",".join(str(c) for c in sorted(cpus))


def own_cpus():
    return sorted(os.sched_getaffinity(0))


def write_recordings(folder):
    for rel, (tones, seconds) in RECORDINGS.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        wav = path if path.endswith(".wav") else path + ".wav"
        make_tones.write_tones(wav, make_tones.even_schedule(tones)[0], seconds)
        if wav != path:
            harness.transcode(wav, path)
            os.remove(wav)
    for rel, data in DAMAGED.items():
        path = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def install_tools(folder):
    """A bin folder with worker-batch beside (a link to) the worker under
    test, its modules in lib/ beside bin/ as installed, and the recording ffmpeg
    wrapper. Returns the folder."""
    os.makedirs(folder)
    shutil.copy(SCRIPT, os.path.join(folder, "worker-batch"))
    lib = os.path.join(os.path.dirname(folder), "lib")
    os.makedirs(lib, exist_ok=True)
    shutil.copytree(MODULES, os.path.join(lib, "worker_batch"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    os.symlink(harness.WORKER, os.path.join(folder, "worker"))
    harness.write_script(os.path.join(folder, "ffmpeg-recording"), WRAPPER)
    # ffmpeg reading in real time, so that runs are under way for seconds.
    harness.write_script(os.path.join(folder, "ffmpeg-slow"), '#!/bin/sh\nexec ffmpeg -re "$@"\n')
    return folder


def stand_in_sandbox(bin_dir, work):
    """A copy of the tools of bin_dir in work/bin with a worker of its own (a
    script, so that the wrapper's place is beside it) and a stand-in for
    ffmpeg-sandbox that adds $FFMPEG to $SANDBOX_LOG and runs it, or for
    the probe's list (it begins with -v) adds "probe $FFPROBE" and runs
    that. Returns the folder."""
    copy = os.path.join(work, "bin")
    shutil.copytree(bin_dir, copy, symlinks=True)
    shutil.copytree(os.path.join(os.path.dirname(bin_dir), "lib"), os.path.join(work, "lib"))
    os.remove(os.path.join(copy, "worker"))
    for name, text in [("worker", f'#!/bin/sh\nexec {shlex.quote(harness.WORKER)} "$@"\n'),
                       ("ffmpeg-sandbox",
                        '#!/bin/sh\nif [ "$1" = -v ]; then\n'
                        '  printf "probe %s\\n" "$FFPROBE" >>"$SANDBOX_LOG"\n'
                        '  exec "$FFPROBE" "$@"\nfi\n'
                        'printf "%s\\n" "$FFMPEG" >>"$SANDBOX_LOG"\n'
                        'exec "$FFMPEG" "$@"\n')]:
        harness.write_script(os.path.join(copy, name), text)
    return copy


class Use:
    """One run's record from the wrapper's log."""

    def __init__(self, line):
        mask, start, end, name = line.split(" ")
        self.cpus = cpu_list(mask)
        self.start, self.end = float(start), float(end)
        self.input = bytes.fromhex(name).decode("utf-8", "surrogateescape")

    def overlaps(self, other):
        return self.start < other.end and other.start < self.end


def read_uses(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [Use(line.rstrip("\n")) for line in f if line.strip()]


def assert_disjoint_when_together(testcase, uses):
    """Runs that overlapped in time never shared a processor."""
    for a, b in itertools.combinations(uses, 2):
        if a.overlaps(b):
            testcase.assertFalse(a.cpus & b.cpus, (a.input, sorted(a.cpus), b.input,
                                                   sorted(b.cpus)))


def single_run(path, cpus):
    """The reference: one worker run on this many processors of its own."""
    return harness.run_worker([path], model="tdt", cpus=list_text(own_cpus()[:cpus]))


def read(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def without_addresses(stderr):
    """ffmpeg's messages name its objects by address, which differs from run to run."""
    return None if stderr is None else re.sub(rb"0x[0-9a-f]+", b"0x", stderr)


def leftovers(out):
    """Temporary files and run folders below out: hidden names of worker-batch."""
    found = []
    for folder, dirs, files in os.walk(out):
        for name in dirs + files:
            if name.startswith(".worker-batch-run.") or name.endswith(".part"):
                found.append(os.path.relpath(os.path.join(folder, name), out))
    return found


def processes_naming(text):
    """The pids of the processes whose command line holds text."""
    return [p.pid for p in harness.processes() if p.pid != os.getpid() and os.fsencode(text) in p.cmdline]


def kill_all(sid, folder=None):
    """Ends whatever a failed case left running: its session, and the runs
    that name its inputs (folder)."""
    for pid in session_processes(sid) + (processes_naming(folder) if folder else []):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def session_processes(sid):
    """The pids of the processes still in session sid."""
    return [p.pid for p in harness.processes() if p.state != "Z" and p.session == sid]


def program(pid):
    """The file name of the program pid runs, or None once it has gone."""
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


def wait_until(condition, seconds=120):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting")
        time.sleep(0.05)


def run_batch(bin_dir, args, env=None, cpus=None, timeout=600, **kwargs):
    command = [os.path.join(bin_dir, "worker-batch"), *args]
    if cpus is not None:
        command = ["taskset", "-c", list_text(cpus), *command]
    return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, **kwargs)


def summary(stderr):
    """The summary lines at the end of standard error."""
    lines = stderr.decode("utf-8", "replace").rstrip("\n").split("\n")
    first = next(i for i, line in enumerate(lines) if " done, " in line)
    return lines[first:]


def failed_line(name, err):
    """The summary's line for an input that failed, with its reason: the
    first line of the worker's report in its .err."""
    text = err.decode("utf-8", "replace")
    reason = next(line[len("error: "):] for line in text.split("\n") if line.startswith("error: "))
    return f"worker-batch: failed: {name}: {reason}"


def check_joblog(testcase, path):
    """The joblog is text: no NUL, UTF-8, nine tab-separated columns a line."""
    data = read(path)
    testcase.assertIsNotNone(data, path)
    testcase.assertNotIn(b"\0", data)
    for line in data.decode("utf-8").rstrip("\n").split("\n"):
        testcase.assertEqual(len(line.split("\t")), 9, line)


def four_cpus():
    """The first four processors of the mask: two runs of 2 at a time."""
    cpus = own_cpus()
    if len(cpus) < 4:
        raise unittest.SkipTest("needs 4 processors")
    return cpus[:4]


class BatchCase(harness.MediaTestCase):
    """A folder of its own for each case: its --out, and the wrapper's log."""

    count = 0

    def setUp(self):
        type(self).count += 1
        self.work = self.path(f"case{self.count}")
        os.mkdir(self.work)
        self.out = os.path.join(self.work, "out")
        self.log = os.path.join(self.work, "uses")

    def env(self, **extra):
        # Locks and parallel's files in this case's folder; the wrapper's log.
        return dict(os.environ, TMPDIR=self.work, HOME=self.work, LC_ALL="C.UTF-8",
                    **{"WRAPPER_LOG": self.log, **extra})


class FourProcessorCase(BatchCase):
    """Cases on four processors with the tools installed and a folder of
    `input_count` short recordings t0.wav, t1.wav, ..., and one run of
    the worker on t0.wav alone for the reference."""

    input_count = 6

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cpus = four_cpus()
        cls.bin = install_tools(cls.path("bin"))
        cls.inputs = cls.path("inputs")
        for k in range(cls.input_count):
            tones(os.path.join(cls.inputs, f"t{k}.wav"))
        cls.single = single_run(os.path.join(cls.inputs, "t0.wav"), 2)
