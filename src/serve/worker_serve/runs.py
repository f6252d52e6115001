"""The runs: a bounded queue in front of a share of processors a run,
claimed with the same per-processor locks as worker-batch's runs, under the
same memory guard; and one worker run, started as any caller starts it,
in a process group of its own that is killed whole on every way out."""

import asyncio
import contextlib
import os
import re
import signal
import time

from worker_batch.cpu_claim import claim_share
from worker_batch.machine import available_memory
from worker_batch.plan import run_memory

from .api_error import ApiError

# How often a request that waits for a share looks again: shares held by
# another program free up without telling.
POLL_SECONDS = 0.1
# What a run's standard error is kept of: the worker's report comes last,
# and the worker bounds ffmpeg's part at 64 KiB.
STDERR_KEPT = 128 << 10
# The longest line of the worker's output that is read.
LINE_LIMIT = 64 << 20


class Scheduler:
    """Admits requests up to the queue's bound, and hands each a claimed
    share of processors once one of the runs at once is free, the shares
    are not all held (by this server or any other program of this user),
    and the memory holds one more run."""

    def __init__(self, shares, runs, queue, lock_dir):
        self.shares = shares
        self.runs = runs
        self.queue = queue
        self.lock_dir = lock_dir
        self.pending = 0  # admitted, uploading or waiting for a share
        self.running = 0
        self._slots = asyncio.Semaphore(runs)
        self._next = 0
        # A moving average of a run's seconds, for Retry-After.
        self._run_seconds = 1.0
        # A run's memory by model size: the shares do not change, so neither
        # does it, and the poll loop asks for it ten times a second.
        self._run_bytes = {}

    def retry_after(self):
        waves = (self.pending + self.running) / max(1, self.runs)
        return max(1, int(waves * self._run_seconds + 0.999))

    @contextlib.contextmanager
    def admitted(self):
        """A place in the queue, held from the request's start until its run
        begins or it ends; 429 when there is none. Uploads hold one too, so
        that slow clients cannot fill the disk or the memory."""
        if self.pending >= self.queue + self.runs:
            raise ApiError(429, "the queue is full; try again later", code="queue_full",
                           headers={"Retry-After": str(self.retry_after())})
        ticket = _Ticket(self)
        try:
            yield ticket
        finally:
            ticket.leave()

    @contextlib.asynccontextmanager
    async def share(self, ticket, model_bytes):
        """The claimed share of one run (a worker_batch Claim), held as long
        as the block runs; the ticket's place in the queue is left once the
        share is claimed."""
        async with self._slots:
            claim = None
            while claim is None:
                if self._memory_holds(model_bytes):
                    first, self._next = self._next, (self._next + 1) % len(self.shares)
                    claim = claim_share(self.lock_dir, self.shares, first=first, wait=False)
                if claim is None:
                    await asyncio.sleep(POLL_SECONDS)
            ticket.leave()
            self.running += 1
            started = time.monotonic()
            try:
                yield claim
            finally:
                claim.release()
                self.running -= 1
                self._run_seconds = 0.8 * self._run_seconds + 0.2 * (time.monotonic() - started)

    def _memory_holds(self, model_bytes):
        # One run at least, as worker-batch plans one at least.
        if self.running == 0:
            return True
        need = self._run_bytes.get(model_bytes)
        if need is None:
            need = self._run_bytes[model_bytes] = run_memory(model_bytes, len(self.shares[0]))
        available = available_memory()
        return available is None or available >= need


class _Ticket:
    def __init__(self, scheduler):
        self._scheduler = scheduler
        scheduler.pending += 1

    def leave(self):
        if self._scheduler is not None:
            self._scheduler.pending -= 1
            self._scheduler = None


class RunFailed(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class WorkerRun:
    """One worker run on a claimed share. lines() yields its standard output
    a line at a time; finish() waits for its end and raises RunFailed with
    the reason when it failed; close() kills what is left of it."""

    def __init__(self, command, claim, upload_path, env=None):
        self.command = command
        self.claim = claim
        self.upload_path = upload_path
        self.env = env
        self.process = None
        self._stderr = bytearray()
        self._stderr_task = None

    async def start(self):
        cpus = ",".join(str(c) for c in self.claim.cpus)
        # taskset pins the worker before it starts, which plans its threads
        # by its mask; the lock descriptors it inherits hold the share for as
        # long as it and its ffmpeg live. setpriv has the kernel kill it
        # should the server itself be killed, which no clean-up here outlives.
        self.process = await asyncio.create_subprocess_exec(
            "setpriv", "--pdeathsig", "KILL", "taskset", "-c", cpus, *self.command, stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
            start_new_session=True, pass_fds=self.claim.fds, env=self.env, limit=LINE_LIMIT)
        self._stderr_task = asyncio.ensure_future(self._read_stderr())

    async def _read_stderr(self):
        while True:
            chunk = await self.process.stderr.read(1 << 16)
            if not chunk:
                return
            self._stderr += chunk
            if len(self._stderr) > STDERR_KEPT:
                del self._stderr[:len(self._stderr) - STDERR_KEPT]

    async def lines(self):
        while True:
            line = await self.process.stdout.readline()
            if not line:
                return
            if not line.endswith(b"\n"):
                # The worker ended mid-line: finish() tells why.
                return
            yield line

    def report(self):
        """The worker's error report: from the last line that starts with
        'error: ' to the end, the upload's path shown as 'file'."""
        text = self._stderr.decode("utf-8", "replace")
        found = re.search(r"(?m)^error: ", text)
        return text[found.start():].strip().replace(self.upload_path, "file") if found else ""

    async def finish(self):
        status = await self.process.wait()
        await self._stderr_task
        if status == 0:
            return
        if status < 0:
            raise RunFailed(500, f"the worker was killed by signal {-status}")
        report = self.report()
        reason = report[len("error: "):] if report.startswith("error: ") else report
        if reason.startswith("ffmpeg failed:"):
            raise RunFailed(400, f"ffmpeg cannot read the file: {reason[len('ffmpeg failed:'):].strip()}")
        raise RunFailed(500, f"the worker failed: {reason or f'exit status {status}'}")

    async def close(self):
        """Kills the run's whole process group unless it has ended, and
        reaps it."""
        if self.process is None:
            return
        # Also once the worker has ended: its group may hold a process
        # that outlives it.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(self.process.pid, signal.SIGKILL)
        await asyncio.shield(self.process.wait())
        if self._stderr_task is not None:
            self._stderr_task.cancel()
            with contextlib.suppress(asyncio.CancelledError, Exception):
                await self._stderr_task
