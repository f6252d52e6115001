"""The runs under GNU parallel: the files it and the jobs read, its own
process, the jobs' reports as they come and its joblog."""

import os
import signal
import subprocess
import tempfile

from .machine import lock_dir
from .program import PROG, STOP_SIGNALS, warn
from .shown import hex_arg, printable
from .stop import JOB_KILL_SECONDS
from .summary import DONE, FAILED


def write_jobs(path, jobs):
    """The jobs file: index, input, output name and the shown name, a line
    each; names as hex where they are not plain text."""
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        for k, input_, rel in jobs:
            f.write(f"{k}\t{hex_arg(input_)}\t{hex_arg(rel)}\t{printable(input_)}\n")


def publish(source, target):
    """The run's joblog into place, whole; none when GNU parallel never
    started, so that a joblog of an earlier command stays."""
    if not os.path.exists(source):
        return
    try:
        os.replace(source, target)
    except OSError as e:
        warn(f"cannot write {printable(target)}: {e.strerror}")


def read_exits(joblog):
    """{seq: exit value} of a joblog."""
    exits = {}
    try:
        with open(joblog, errors="replace") as f:
            for line in f:
                fields = line.split("\t")
                if len(fields) >= 7 and fields[0].isdigit():
                    exits[int(fields[0])] = fields[6]
    except OSError:
        pass
    return exits


def parallel_child():
    """In GNU parallel's process before it runs: a process group of its own,
    so that a terminal's Ctrl-C reaches it only through worker-batch, once;
    and ended when worker-batch dies, even by SIGKILL, so that a killed
    command starts nothing new."""
    os.setpgid(0, 0)
    pr_set_pdeathsig = 1
    LIBC.prctl(pr_set_pdeathsig, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != PARENT_PID:
        os._exit(1)
    for number in STOP_SIGNALS:
        signal.signal(number, signal.SIG_DFL)


# How often the runs' lines are read: soon enough that a run which finds
# the model unloadable stops the others before many more have started.
POLL_SECONDS = 0.1


def run_parallel(o, stop, run_dir, jobs_file, job_command, where, joblog, progress, results,
                 env=None):
    """One GNU parallel over the jobs file; fills results {index: (outcome,
    reason)} from the jobs' reports. Returns its exit status."""
    # Each line a run writes, on either stream, begins with its input's
    # name: ssh's own words when a login fails name no input.
    command = ["parallel", "--will-cite", "-q", "--colsep", "\t", *where,
               "--tagstring", f"{PROG}: {{4}}:", "--joblog", joblog,
               "--termseq", f"TERM,{JOB_KILL_SECONDS * 1000},KILL,25", "-a", jobs_file,
               *job_command, hex_arg(run_dir), "{1}", "{%}", "{2}", "{3}", "{4}"]
    if stop.signal is not None:
        return None
    global LIBC, PARENT_PID
    import ctypes
    LIBC = ctypes.CDLL(None, use_errno=True)
    PARENT_PID = os.getpid()
    # The jobs' reports, in a file of this machine rather than a pipe: ssh's
    # shared connections outlive GNU parallel with its standard output, and
    # a full --out must not lose them.
    reports = tempfile.TemporaryFile(dir=lock_dir())
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=reports, env=env,
                            preexec_fn=parallel_child)
    stop.parallel = proc
    if stop.signal is not None:
        stop.handle(stop.signal, None)
    offset, pending = 0, b""
    tick = 0
    while True:
        try:
            status = proc.wait(timeout=POLL_SECONDS)
        except subprocess.TimeoutExpired:
            status = None
            tick += 1
            # GNU parallel ignores TERM until its first job has started: say
            # it again, now and then, until it has gone.
            if stop.stopping and tick % round(2 / POLL_SECONDS) == 0:
                try:
                    os.kill(proc.pid, signal.SIGTERM)
                except OSError:
                    pass
        while True:
            chunk = os.pread(reports.fileno(), 65536, offset)
            if not chunk:
                break
            offset += len(chunk)
            pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            # After the tag, which holds no tab.
            fields = line.decode("utf-8", "surrogateescape").split("\t")[1:]
            if len(fields) >= 2 and fields[0].isdigit():
                outcome = fields[1]
                results[int(fields[0])] = (outcome, fields[2] if len(fields) > 2 else "")
                if outcome in DONE:
                    progress.done += 1
                elif outcome in FAILED:
                    progress.failed += 1
                if outcome == "unloadable":
                    stop.halt("the model did not load")
        progress.tick()
        if status is not None:
            reports.close()
            return status
