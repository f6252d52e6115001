"""The stop protocol: a stop signal reaches GNU parallel and every job of the
run, and the command ends only once they have."""

import os
import signal
import time

from .machine import boot_id
from .out_folder import unlocked
from .program import STOP_SIGNALS, warn
from .summary import outcome_counts, stopped_line

# Seconds that the jobs left when GNU parallel has gone get to end on TERM
# before KILL (as its --termseq), and that worker-batch waits for jobs on
# other machines, which it cannot signal.
JOB_KILL_SECONDS = 10
REMOTE_WAIT_SECONDS = 30
# How long a stop signal sent to every process at once may take to reach
# this one after GNU parallel has ended on its own.
SIGNAL_GRACE_SECONDS = 1.0


class Stop:
    """The stop signal, once one has come."""

    def __init__(self):
        self.signal = None
        self.run_dir = None
        self.parallel = None
        # The reason the command itself stopped its runs (no signal), if so.
        self.halted = None

    def halt(self, reason):
        """No more runs, for a reason every run would fail by: the runs
        under way end as on a stop signal, and the command goes on to its
        summary."""
        if self.halted is None:
            self.halted = reason
            self.stop_runs()

    @property
    def stopping(self):
        return self.signal is not None or self.halted is not None

    def handle(self, number, _frame):
        if self.signal is None:
            self.signal = number
        self.stop_runs()

    def stop_runs(self):
        if self.run_dir is not None:
            # First of all: a job that GNU parallel starts from now on must
            # find it.
            try:
                with open(os.path.join(self.run_dir, "stop"), "w"):
                    pass
            except OSError:
                pass
        if self.parallel is not None:
            try:
                os.kill(self.parallel.pid, signal.SIGTERM)
            except OSError:
                pass

    def install(self):
        for number in STOP_SIGNALS:
            signal.signal(number, self.handle)


def end_jobs(running):
    """Ends the jobs of this run that are still alive once GNU parallel has
    gone (one it started as it was stopping had no signal of its own) and
    waits for them, with their workers."""
    boot = boot_id()
    signalled = set()
    tick = 0
    while True:
        alive = False
        try:
            entries = os.listdir(running)
        except OSError:
            return
        for name in entries:
            path = os.path.join(running, name)
            if unlocked(path):
                continue
            alive = True
            # Again now and then, for a job that was still starting up.
            if name in signalled and tick % 20:
                continue
            try:
                with open(path) as f:
                    fields = f.read().split()
            except OSError:
                continue
            if len(fields) != 3 or fields[0] != boot or not (fields[1] + fields[2]).isdigit():
                continue
            signalled.add(name)
            sig = signal.SIGTERM if tick < JOB_KILL_SECONDS * 10 else signal.SIGKILL
            pid, group = int(fields[1]), int(fields[2])
            try:
                # The whole group when the job leads one, as GNU parallel
                # does: it holds the worker and its ffmpeg.
                if group == pid:
                    os.killpg(pid, sig)
                else:
                    os.kill(pid, sig)
            except OSError:
                pass
        if not alive:
            return
        if tick >= REMOTE_WAIT_SECONDS * 10:
            warn("runs of this command may still be ending on other machines")
            return
        time.sleep(0.1)
        tick += 1


def stopped(stop, results=None, total=0):
    """The command's end on a stop signal, with what it had done; its exit
    status. results: {index: (outcome, reason)}."""
    done, failed = outcome_counts(outcome for outcome, _ in (results or {}).values())
    warn(stopped_line(signal.Signals(stop.signal).name, done, failed, total))
    return 128 + stop.signal
