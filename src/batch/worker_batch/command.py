"""worker-batch's command: the checks before anything runs, the inputs to
run, and the summary."""

import os
import shutil
import signal
import sys

from .batch import run_batch
from .inputs import absolute, duplicate_output, list_inputs, missing_outputs, shard_of
from .machine import available_memory, own_cpus
from .model import check_model, model_bytes
from .options import USAGE, parse_args
from .out_folder import check_out, sweep
from .plan import plan_per
from .program import PROG, STOP_SIGNALS, VERSION, UsageError, warn
from .programs import check_ffmpeg, find_captions, find_ffprobe, find_sandbox, find_worker, here
from .shown import printable
from .stop import Stop, stopped
from .summary import read_bytes, reason_from_err, summary_lines


def main(argv):
    stop = Stop()
    stop.install()
    try:
        parsed = parse_args(argv)
        if parsed == "help":
            sys.stdout.write(USAGE)
            return 0
        if parsed == "version":
            print(f"{PROG} {VERSION}")
            return 0
        o = parsed
        check_model(o.model)
        o.model = absolute(o.model)
        o.out = absolute(o.out)
        # A bare name is looked up on each machine's PATH; a path must work
        # there too.
        if "/" in o.ffmpeg:
            o.ffmpeg = absolute(o.ffmpeg)
        # On other machines each job finds them there.
        programs = {"worker": "", "wrapper": "", "captions": "", "ffprobe": ""}
        if not o.sshlogin:
            check_ffmpeg(o.ffmpeg)
            programs["worker"] = find_worker()
            if not programs["worker"]:
                raise UsageError(f"cannot find worker beside {here()} or on PATH")
            if o.sandbox:
                programs["wrapper"] = find_sandbox(programs["worker"])
                if not programs["wrapper"]:
                    raise UsageError("--sandbox: no ffmpeg-sandbox beside worker")
            if o.formats:
                programs["captions"] = find_captions()
                if not programs["captions"]:
                    raise UsageError("--format: no worker-captions beside worker or on PATH")
            # The duration check's ffprobe, or the check off with one notice;
            # on other machines each job finds its own and skips the check
            # without. Under --sandbox it runs in the sandbox, as ffmpeg does.
            if o.duration_check and not o.dry_run:
                programs["ffprobe"] = find_ffprobe(o.ffmpeg) or ""
                if not programs["ffprobe"]:
                    warn("no ffprobe beside --ffmpeg or on PATH: the duration check is off")
                    o.duration_check = False
        if not shutil.which("parallel"):
            raise UsageError("GNU parallel is not installed")
        out_stat = os.stat(o.out) if os.path.isdir(o.out) else None
        pairs, empty = list_inputs(o, out_stat)
        twice = duplicate_output(pairs)
        if twice:
            first, second, rel = twice
            raise UsageError(f"two inputs would give the same output "
                             f"{printable(os.path.join(o.out, rel + '.jsonl'))}: "
                             f"{printable(first)} and {printable(second)}")
        if not o.dry_run:
            check_out(o.out)
            # Whatever there is to do: what a killed command left goes now.
            sweep(o.out)
    except UsageError as e:
        warn(str(e))
        sys.stderr.write(f"Try '{PROG} --help'.\n")
        return 2

    index, count = o.shard
    if count > 1:
        pairs = [p for p in pairs if shard_of(p[1], count) == index]
    todo, skipped = [], 0
    for input_, rel in pairs:
        if not o.redo and missing_outputs(o.out, rel, o.formats, input_) == []:
            skipped += 1
        else:
            todo.append((input_, rel))
    if not pairs and not empty:
        warn("no input found")

    if not o.per:
        # On other machines as on this one: their processors are not known yet.
        o.per = plan_per(len(own_cpus()), len(todo), model_bytes(o.model), available_memory())
    results, failed = {}, []
    if o.dry_run and not todo:
        print(f"{PROG}: nothing to run: {skipped} input(s) done already")
        return 0
    if todo:
        status = run_batch(o, stop, programs, todo, results)
        if status is not None:
            return status
    done = not_run = 0
    short = []
    for k, (input_, rel) in enumerate(todo, 1):
        outcome, reason = results.get(k, ("", ""))
        if outcome == "done":
            done += 1
            if reason:
                short.append((input_, reason))
            continue
        if outcome == "not run":
            not_run += 1
            continue
        if outcome == "skipped":
            skipped += 1
            continue
        if outcome == "stopped":
            reason = "ended by a signal"
        if not reason:
            data = read_bytes(os.path.join(o.out, rel + ".err"))
            reason = reason_from_err(data) if data is not None else "no report from its run"
        failed.append((input_, reason))
    if o.dry_run:
        return 0
    # Decided: a stop signal from now on ends the command as it would have.
    signal.pthread_sigmask(signal.SIG_BLOCK, set(STOP_SIGNALS))
    if stop.signal is not None:
        return stopped(stop, results, len(todo))
    if stop.halted is not None:
        warn(f"no more runs started: {stop.halted}")
    sys.stderr.write("\n".join(summary_lines(done, skipped, failed, not_run, short)) + "\n")
    sys.stderr.flush()
    return 1 if failed else 0
