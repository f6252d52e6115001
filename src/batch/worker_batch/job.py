"""One run of one input, as GNU parallel starts it on the machine that runs it
(`worker-batch --job RUN_DIR INDEX SLOT INPUT REL [SHOWN]`, names as
shown.hex_arg gives them; SHOWN is there for the joblog's reader): it claims
a share of this machine's processors, runs the worker on them into a
temporary file beside the output, renames it when the worker exits 0 and
makes the captions from it.

Its outcome goes back one way: one line on standard output, which GNU
parallel hands to the command (after its tag): INDEX, a tab, and done,
skipped (done meanwhile by another command), failed, unloadable (failed
because the model did not load) or stopped; for a failure whose .err could
not be written, a tab and its reason; for a transcript done but short of
the input's duration, a tab and what its .warn says.

Started once an input, so it imports little: no subprocess, no dataclasses;
its children are started with fork and exec."""

import fcntl
import json
import os
import select
import signal
import sys
import time
import zlib

from .cpu_claim import claim_share
from .inputs import missing_outputs
from .machine import boot_id, lock_dir, own_cpus
from .plan import make_shares
from .program import PROG, STOP_SIGNALS, warn
from .programs import find_captions, find_ffprobe, find_sandbox, find_worker, here
from .shown import from_hex_arg, printable_text
from .summary import reason_from_err

SETTINGS_RECORD = "worker-batch run settings"
SETTINGS_VERSION = 1
SETTINGS_FILE = "settings.json"
# A worker ended by a signal that stops the batch was stopped, not failed.
STOPPED_STATUSES = {128 + sig for sig in STOP_SIGNALS}
# A worker that outlives --timeout gets this long after TERM before KILL.
TIMEOUT_KILL_SECONDS = 10
# The worker's report when its model does not load: every other run of the
# command would fail the same way.
MODEL_FAILURE = "failed to load model from "
# NAME_MAX of the file systems --out is on.
NAME_MAX = 255
# A transcript is short when it ends more than the larger of these before
# the input's duration by ffprobe: the worker drops a last 0.1 s, and a
# header's duration (an MP3's estimated from its bit rate) may be a little
# off, but a damaged or cut file ends seconds or minutes early.
SHORT_SECONDS = 2.0
SHORT_FRACTION = 0.02
# ffprobe reads headers only: once the worker has ended, it gets this long.
PROBE_SECONDS = 10


def write_settings(run_dir, settings):
    """The run's settings for its jobs, by name: every option of the command
    travels so, and a job reads the ones it needs."""
    record = {"record": SETTINGS_RECORD, "version": SETTINGS_VERSION, **settings}
    with open(os.path.join(run_dir, SETTINGS_FILE), "w", encoding="utf-8",
              errors="surrogateescape") as f:
        json.dump(record, f, ensure_ascii=True)


def read_settings(run_dir):
    with open(os.path.join(run_dir, SETTINGS_FILE), encoding="utf-8",
              errors="surrogateescape") as f:
        record = json.load(f)
    if record.get("record") != SETTINGS_RECORD or record.get("version") != SETTINGS_VERSION:
        raise ValueError(f"settings of another version of {PROG} in {run_dir}")
    return record


def temp_name(base, kind, tag, machine=None):
    """The hidden temporary name of an output of base: never ending in its
    kind, so that no later run takes it for a result, tagged with its run's
    folder and this machine (a run retried here after its login elsewhere
    failed is not blocked by what the run there left), and within a file
    name's 255 bytes however long base is (a long one cut, with a hash of it
    whole so that two cut alike stay apart)."""
    if machine is None:  # a job passes the one it read once
        machine = f"{zlib.crc32(boot_id().encode()):08x}"
    suffix = f".{machine}.{kind}.{tag}.part"
    raw = os.fsencode(base)
    if len(raw) + 1 + len(suffix) <= NAME_MAX:
        return f".{base}{suffix}"
    keep = NAME_MAX - 1 - len(suffix) - 9
    while keep > 0 and (raw[keep] & 0xC0) == 0x80:  # not inside a UTF-8 character
        keep -= 1
    return f".{os.fsdecode(raw[:keep])}~{zlib.crc32(raw):08x}{suffix}"


def ignore_stop_signals():
    """From a stop on: the clean-up that follows must not be cut short."""
    for sig in STOP_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)


def first_share(slot, count):
    """Where a job of this GNU parallel slot starts looking for a free share:
    slots 1, 2, ... on shares 0, 1, ..., so that a command's runs spread
    over the machine before any waits."""
    return (slot - 1) % count


def input_lock_name(output):
    """The lock file of an output in the lock folder: held while a job of
    any command makes it, so that two commands over one --out do it once."""
    raw = os.fsencode(output)
    return f"out-{zlib.crc32(raw):08x}{zlib.adler32(raw):08x}"


def failure_note(err_text):
    """worker-batch's own line for a failure whose cause the worker's report
    names only in ffmpeg's words, or None."""
    if "does not contain any stream" in err_text:
        return "no audio stream in the input"
    return None


# ffprobe's arguments but the input: its duration in seconds, alone on a
# line. ffmpeg-sandbox takes this list alone besides the worker's.
PROBE_ARGS = ("-v", "error", "-show_entries", "format=duration",
              "-of", "default=noprint_wrappers=1:nokey=1", "-i")


def probe_command(ffprobe, input_, sandbox=None):
    """ffprobe on the input (an absolute name, never read as an option or a
    protocol); through the sandbox when given, which runs $FFPROBE."""
    return [sandbox or ffprobe, *PROBE_ARGS, input_]


def parse_duration(text):
    try:
        duration = float(text.decode("ascii").strip())
    except (UnicodeDecodeError, ValueError):
        return None
    return duration if duration > 0 and duration != float("inf") else None


def transcript_end(path):
    """Where the last transcript line of a .jsonl ends (where ffmpeg's
    samples ended), 0 with none; None when it cannot be read: the check
    never turns a transcript made into a failure."""
    try:
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
        for line in reversed(lines):
            if line.startswith(b'{"end":'):
                return float(json.loads(line)["end"])
    except (OSError, ValueError, KeyError, TypeError):
        return None
    return 0.0


def short_reason(end, duration):
    """worker-batch's words for a transcript that ends well before its input,
    or None (also when either is not known)."""
    if end is None or duration is None or \
            duration - end <= max(SHORT_SECONDS, SHORT_FRACTION * duration):
        return None
    return (f"its transcript ends at {end:.2f} s of {duration:.2f} s by ffprobe: "
            "ffmpeg decoded no more of it (a damaged or cut file?)")


def exit_status(wait_status):
    """As a shell gives it: 128 + the signal for a process a signal ended."""
    if os.WIFSIGNALED(wait_status):
        return 128 + os.WTERMSIG(wait_status)
    return os.waitstatus_to_exitcode(wait_status)


def write_err(out, rel, text, suffix=".err"):
    """Writes <out>/<rel>.err (or another suffix) with one line of
    worker-batch's own; false when it cannot be written."""
    path = os.path.join(out, rel + suffix)
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(f"{PROG}: {text}\n")
        return True
    except OSError:
        return False


class Stopped(Exception):
    def __init__(self, number):
        super().__init__(number)
        self.number = number


class Failed(Exception):
    """A failure before the worker ran, with its reason."""


class Job:
    def __init__(self, run_dir, index, slot, input_, rel):
        self.run_dir, self.index, self.slot = run_dir, index, slot
        self.input, self.rel = input_, rel
        self.temps = []
        self.children = []
        self.timed_out = False
        self.out = ""
        self.sandbox = None
        # Where and how its temporary files are named: set once per run.
        self.tmp_dir = self.tmp_base = self.tmp_tag = self.machine = None

    # The outcome, one line.
    def report(self, outcome, reason=""):
        line = f"{self.index}\t{outcome}"
        if reason:
            line += "\t" + " ".join(reason.replace("\r", " ").replace("\t", " ").split("\n"))
        try:
            os.write(1, os.fsencode(line + "\n"))
        except OSError:
            pass

    def stopping(self):
        """True once the command has been told to stop, or has gone with its
        run folder: a job started as GNU parallel was stopping starts no
        worker."""
        return os.path.exists(os.path.join(self.run_dir, "stop")) or \
            not os.path.isdir(self.run_dir)

    def check_stop(self):
        if self.stopping():
            raise Stopped(signal.SIGTERM)

    def on_signal(self, number, _frame):
        # Once, from the first on.
        ignore_stop_signals()
        raise Stopped(number)

    def on_alarm(self, _number, _frame):
        """--timeout: TERM to the worker, KILL once it has had its time."""
        if not self.children:
            return
        if not self.timed_out:
            self.timed_out = True
            self.signal_children(signal.SIGTERM)
            signal.setitimer(signal.ITIMER_REAL, TIMEOUT_KILL_SECONDS)
        else:
            self.signal_children(signal.SIGKILL)

    def signal_children(self, number):
        for pid in self.children:
            try:
                os.kill(pid, number)
            except OSError:
                pass

    def end_children(self):
        """Ends this job's own children and waits for them: whoever stopped
        the job may have signalled it alone, not its process group."""
        self.signal_children(signal.SIGTERM)
        for pid in self.children:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        self.children = []

    def remove_temps(self):
        for path in self.temps:
            try:
                os.unlink(path)
            except OSError:
                pass
        self.temps = []

    def enter(self):
        """Entered in the run folder's list of live jobs before it looks for
        the stop mark: a file named by its job slot (reused only once its
        job has ended) that stays locked as long as any process of the job
        lives, with the machine's boot id, the job's pid and its process
        group, so that the command can end it and wait for it. A process
        left of an earlier job may still hold the slot's entry: then one of
        this pid."""
        # Read once: the same for every temporary name of this run.
        boot = boot_id()
        self.machine = f"{zlib.crc32(boot.encode()):08x}"
        entry = os.path.join(self.run_dir, "running", str(self.slot))
        for path in (entry, f"{entry}.{os.getpid()}"):
            try:
                fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
            except OSError:
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            # Of one length, so that it overwrites an earlier job's whole. A
            # full --out leaves it empty: the job still holds its lock.
            try:
                os.pwrite(fd, f"{boot} {os.getpid():10d} {os.getpgrp():10d}\n".encode(), 0)
            except OSError:
                pass
            return fd
        self.check_stop()
        raise Failed(f"cannot enter the run in {self.run_dir}/running")

    def spawn(self, argv, stdout_fd, stderr_fd, keep_fds, cpus=None):
        """A child with its standard streams and the descriptors that hold
        the share and this job's entry; on cpus when given."""
        # No stop between starting it and knowing its pid.
        blocked = {*STOP_SIGNALS, signal.SIGALRM}
        signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
        pid = os.fork()
        if pid == 0:
            try:
                # SIGPIPE too, which Python ignores: the child gets it as a
                # program started from a shell does.
                for sig in (*blocked, signal.SIGPIPE):
                    signal.signal(sig, signal.SIG_DFL)
                signal.pthread_sigmask(signal.SIG_UNBLOCK, blocked)
                if cpus is not None:
                    os.sched_setaffinity(0, cpus)
                null = os.open(os.devnull, os.O_RDONLY)
                os.dup2(null, 0)
                os.dup2(stdout_fd, 1)
                os.dup2(stderr_fd, 2)
                for fd in keep_fds:
                    os.set_inheritable(fd, True)
                os.execv(argv[0], argv)
            except OSError as e:
                os.write(2, os.fsencode(f"{PROG}: cannot run {argv[0]}: {e.strerror}\n"))
            os._exit(127)
        self.children.append(pid)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, blocked)
        return pid

    def start_probe(self, settings, cpus, keep):
        """ffprobe beside the worker, on its processors and in its sandbox, or
        None when the check is off or there is no ffprobe on this machine."""
        if not settings["duration_check"]:
            return None
        ffprobe = settings["ffprobe"] or find_ffprobe(settings["ffmpeg"])
        if not ffprobe:
            return None
        if self.sandbox:
            # It parses the input as ffmpeg does: never outside the sandbox.
            os.environ["FFPROBE"] = ffprobe
        read_fd, write_fd = os.pipe2(os.O_CLOEXEC)
        null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        try:
            pid = self.spawn(probe_command(ffprobe, self.input, self.sandbox), write_fd, null, keep,
                             cpus)
        finally:
            os.close(write_fd)
            os.close(null)
        return pid, read_fd

    def end_probe(self, probe, wanted):
        """The input's duration by ffprobe once the worker has ended, or None
        (not wanted, not told in time, or ffprobe failed)."""
        pid, fd = probe
        text, ended = b"", False
        try:
            deadline = time.monotonic() + PROBE_SECONDS
            while wanted:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([fd], [], [], left)[0]:
                    break
                chunk = os.read(fd, 4096)
                if not chunk:
                    ended = True
                    break
                text += chunk
        finally:
            os.close(fd)
        if not ended:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        status = self.wait(pid)
        return parse_duration(text) if ended and status == 0 else None

    def wait(self, pid):
        _, wait_status = os.waitpid(pid, 0)
        self.children.remove(pid)
        return exit_status(wait_status)

    def fail_early(self, reason):
        """A failure before the worker ran: its reason in the .err when it can
        be written, else in the report."""
        # The line's tag says whose and by what.
        sys.stderr.write(printable_text(reason) + "\n")
        if write_err(self.out, self.rel, reason):
            self.report("failed")
        else:
            self.report("failed", reason)
        return 1

    def run(self):
        try:
            return self.run_input()
        except Stopped as stop:
            ignore_stop_signals()
            # The files first: whoever stops the batch may follow with
            # SIGKILL soon.
            self.remove_temps()
            self.end_children()
            self.report("stopped")
            return 128 + stop.number
        except (Failed, OSError) as failure:
            self.remove_temps()
            self.end_children()
            if isinstance(failure, OSError):
                failure = Failed(f"{failure.strerror}: {failure.filename}" if failure.filename
                                 else failure.strerror or str(failure))
            if not self.out:
                # Not even its settings: nowhere to put a .err.
                sys.stderr.write(printable_text(str(failure)) + "\n")
                return 1
            return self.fail_early(str(failure))

    def run_input(self):
        for sig in STOP_SIGNALS:
            signal.signal(sig, self.on_signal)
        signal.signal(signal.SIGALRM, self.on_alarm)
        entry_fd = self.enter()
        self.check_stop()
        try:
            settings = read_settings(self.run_dir)
        except (OSError, ValueError, KeyError) as e:
            self.check_stop()
            raise Failed(f"cannot read the run's settings: {e}")
        self.out = settings["out"]
        formats = settings["formats"]
        worker, argv = self.worker_command(settings)
        captions = settings["captions"]
        if formats and not captions:
            captions = find_captions()
            if not captions:
                raise Failed(f"--format: cannot find worker-captions beside {here()} or on PATH")

        folder = lock_dir()
        if folder is None:
            raise Failed("no lock folder of this user's own in "
                         f"{os.environ.get('TMPDIR') or '/tmp'}")
        jsonl = os.path.join(self.out, self.rel + ".jsonl")
        # Two commands over one --out: the second waits for the first's run
        # of this input, holding no processors, and then finds it done.
        input_fd = os.open(os.path.join(folder, input_lock_name(jsonl)),
                           os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(input_fd, fcntl.LOCK_EX)

        shares = make_shares(own_cpus(), settings["per"])
        claim = claim_share(folder, shares, first_share(self.slot, len(shares)), self.stopping)
        if claim is None:
            raise Stopped(signal.SIGTERM)
        keep = [*claim.fds, entry_fd, input_fd]

        missing = None if settings["redo"] else \
            missing_outputs(self.out, self.rel, formats, self.input)
        if missing == []:
            # Done meanwhile by another command over the same folder: this
            # one did not do it.
            self.report("skipped")
            return 0

        dir_ = os.path.dirname(jsonl)
        base = os.path.basename(jsonl)[:-len(".jsonl")]
        try:
            os.makedirs(dir_, exist_ok=True)
        except OSError as e:
            raise Failed(f"cannot make the folder {dir_}: {e.strerror}")
        self.tmp_dir, self.tmp_base = dir_, base
        self.tmp_tag = os.path.basename(self.run_dir).rsplit(".", 1)[-1]
        err_path = os.path.join(folder, f"err-{claim.cpus[0]}")
        err_fd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)

        if missing is None:
            # Entered among the temporary files before it exists: a stop
            # between making it and entering it would leave it behind.
            tmp_out = self.temp("jsonl")
            self.temps.append(tmp_out)
            try:
                out_fd = os.open(tmp_out, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC,
                                 0o666)
            except OSError as e:
                self.temps.pop()
                raise Failed(f"cannot make a temporary file in {dir_}: {e.strerror}")
            # The last look, with the share held: from here on the command
            # waits for this job, and ends it if no signal has.
            self.check_stop()
            probe = self.start_probe(settings, claim.cpus, keep)
            pid = self.spawn([worker, *argv, self.input], out_fd, err_fd, keep, claim.cpus)
            os.close(out_fd)
            if settings["timeout"]:
                signal.setitimer(signal.ITIMER_REAL, float(settings["timeout"]))
            status = self.wait(pid)
            signal.setitimer(signal.ITIMER_REAL, 0)
            if status in STOPPED_STATUSES and not self.timed_out:
                # Ended by a signal that stops the batch, which may reach the
                # worker before this job's: stopped, not failed, so no .err,
                # and an earlier transcript (--redo) stays.
                raise Stopped(status - 128)
            duration = self.end_probe(probe, status == 0) if probe else None
            source = tmp_out
            missing = formats
        else:
            # The transcript is there and current: only the captions asked
            # for since are made, from it.
            status, source, tmp_out, duration = 0, jsonl, None, None

        if status == 0:
            made, status = self.make_formats(captions, missing, source, err_fd, keep)
        if status == 0:
            self.finish(tmp_out, jsonl, made)
            self.report("done", self.note_short(jsonl, duration) if tmp_out else "")
            return 0
        return self.fail_after_run(status, settings, err_fd, err_path,
                                   jsonl if tmp_out is not None else None)

    def worker_command(self, settings):
        """The worker and its arguments but the input. On another machine the
        command names no programs: the worker is the one beside this, or on
        PATH."""
        worker = settings["worker"] or find_worker()
        if not worker:
            raise Failed(f"cannot find worker beside {here()} or on PATH")
        argv = ["--model", settings["model"]]
        if settings["sandbox"]:
            wrapper = settings["wrapper"] or find_sandbox(worker)
            if not wrapper:
                raise Failed(f"--sandbox: no ffmpeg-sandbox beside {worker}")
            argv += ["--ffmpeg", wrapper]
            os.environ["FFMPEG"] = settings["ffmpeg"]
            self.sandbox = wrapper
        else:
            argv += ["--ffmpeg", settings["ffmpeg"]]
        if settings["batch"]:
            argv += ["--batch", settings["batch"]]
        if settings["provider"]:
            argv += ["--provider", settings["provider"]]
        return worker, argv

    def temp(self, kind):
        """The temporary file of this run's output of kind."""
        return os.path.join(self.tmp_dir,
                            temp_name(self.tmp_base, kind, self.tmp_tag, self.machine))

    def make_formats(self, captions, formats, source, err_fd, keep):
        """The captions, each from the finished .jsonl's bytes into a
        temporary file of its own, renamed after the .jsonl: a .jsonl whose
        formats are missing gets them later. Returns {format: its temporary
        file} and the status of the last run."""
        made = {}
        for fmt in formats:
            tmp = self.temp(fmt)
            made[fmt] = tmp
            self.temps.append(tmp)
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
            try:
                pid = self.spawn([captions, "--format", fmt, source], fd, err_fd, keep)
            finally:
                os.close(fd)
            status = self.wait(pid)
            if status != 0:
                return made, status
        return made, 0

    def finish(self, tmp_out, jsonl, made):
        # All renamed or, on a stop, the temporary files removed: never half.
        signal.pthread_sigmask(signal.SIG_BLOCK, set(STOP_SIGNALS))
        if tmp_out is not None:
            os.replace(tmp_out, jsonl)
        for fmt, tmp in made.items():
            os.replace(tmp, os.path.join(self.out, f"{self.rel}.{fmt}"))
        self.temps = []
        # A new transcript: what was said of the one before goes.
        for suffix in (".err", ".warn") if tmp_out is not None else (".err",):
            try:
                os.unlink(os.path.join(self.out, self.rel + suffix))
            except OSError:
                pass

    def note_short(self, jsonl, duration):
        """Says so when the new transcript ends well before the input: on
        standard error (after the input's name) and in <rel>.warn, which
        stays beside it until a run makes a whole one. Returns the reason,
        or "" when it is whole or its duration is not known."""
        reason = short_reason(transcript_end(jsonl), duration)
        if reason is None:
            return ""
        sys.stderr.write(reason + "\n")
        write_err(self.out, self.rel, reason, ".warn")
        return reason

    def fail_after_run(self, status, settings, err_fd, err_path, jsonl):
        """The worker's whole standard error, with a line of the job's own
        where it has more to say, as the input's .err; an earlier transcript
        goes (jsonl), but not one whose captions alone failed (None). A
        failure, once the worker has ended, is told whole: no stop between
        its .err and its report."""
        signal.pthread_sigmask(signal.SIG_BLOCK, set(STOP_SIGNALS))
        # The job's lines go to the text only: nothing reads the err file
        # after this, and the next run on these processors empties it.
        os.close(err_fd)
        with open(err_path, "rb") as f:
            text = f.read()
        def note(line):
            return os.fsencode(f"{PROG}: {line}\n")
        if self.timed_out:
            text += note(f"timed out after {settings['timeout']} s")
        elif status > 128:
            text += note(f"worker killed by signal {status - 128}")
        own = failure_note(text.decode("utf-8", "replace"))
        if own:
            text += note(own)
        self.remove_temps()
        if jsonl is not None:
            for path in (jsonl, os.path.join(self.out, self.rel + ".warn")):
                try:
                    os.unlink(path)
                except OSError:
                    pass
        tmp_err = self.temp("err")
        self.temps.append(tmp_err)
        try:
            with open(tmp_err, "wb") as f:
                f.write(text)
            os.replace(tmp_err, os.path.join(self.out, self.rel + ".err"))
            self.temps = []
            # Its own outcome, so that the command starts no more runs.
            self.report("unloadable" if reason_from_err(text).startswith(MODEL_FAILURE)
                        else "failed")
        except OSError:
            self.remove_temps()
            reason = reason_from_err(text) if text.strip() else \
                f"worker exited with status {status}"
            self.report("failed", f"{reason} (its .err could not be written)")
        return status


def main(args):
    """worker-batch --job RUN_DIR INDEX SLOT INPUT REL [SHOWN]"""
    if len(args) < 5 or not args[1].isdigit() or not args[2].isdigit():
        warn("--job: RUN_DIR INDEX SLOT INPUT REL: it is started by worker-batch itself")
        return 2
    run_dir, input_, rel = (from_hex_arg(a) for a in (args[0], args[3], args[4]))
    return Job(run_dir, int(args[1]), int(args[2]), input_, rel).run()
