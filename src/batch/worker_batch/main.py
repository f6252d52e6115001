"""worker-batch's command: the checks before anything runs, the inputs to
run, and the summary; and the two commands it is started with on other
machines, --probe and --job."""

import os
import shutil
import signal
import sys

from .batch import run_batch
from .inputs import absolute, duplicate_output, list_inputs, outputs_of, shard_of
from .machine import available_memory, own_cpus, probe
from .model import check_model, model_bytes
from .options import USAGE, parse_args
from .out_folder import check_out
from .plan import default_per, run_memory
from .program import PROG, VERSION, UsageError, warn
from .programs import check_ffmpeg, find_job, find_worker, here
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
        worker = wrapper = captions = ""
        if not o.sshlogin:
            check_ffmpeg(o.ffmpeg)
            worker = find_worker()
            if not worker:
                raise UsageError(f"cannot find worker beside {here()} or on PATH")
            if o.sandbox:
                wrapper = os.path.join(os.path.dirname(os.path.realpath(worker)),
                                       "ffmpeg-sandbox")
                if not os.access(wrapper, os.X_OK):
                    raise UsageError("--sandbox: no ffmpeg-sandbox beside worker")
            if o.formats:
                beside = [os.path.join(here(), "worker-captions"),
                          os.path.join(os.path.dirname(os.path.realpath(worker)), "worker-captions")]
                captions = next((p for p in beside if os.access(p, os.X_OK)), None) or \
                    shutil.which("worker-captions")
                if not captions:
                    raise UsageError("--format: no worker-captions beside worker or on PATH")
        job = find_job()
        if not job:
            raise UsageError(f"cannot find worker-batch-job in lib/ beside {here()}")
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
    except UsageError as e:
        warn(str(e))
        sys.stderr.write(f"Try '{PROG} --help'.\n")
        return 2

    index, count = o.shard
    if count > 1:
        pairs = [p for p in pairs if shard_of(p[1], count) == index]
    todo, skipped = [], 0
    for input_, rel in pairs:
        if not o.redo and all(os.path.isfile(os.path.join(o.out, name))
                              for name in outputs_of(o, rel)):
            skipped += 1
        else:
            todo.append((input_, rel))
    if not pairs and not empty:
        warn("no input found")

    if not o.per:
        # On other machines as on this one: their processors are not known yet.
        available = available_memory()
        by_memory = None if available is None else \
            max(1, available // run_memory(model_bytes(o.model), 1))
        o.per = default_per(len(own_cpus()), len(todo), by_memory)
    results, failed = {}, []
    if o.dry_run and not todo:
        print(f"{PROG}: nothing to run: {skipped} input(s) done already")
        return 0
    if todo:
        status = run_batch(o, stop, job, worker, wrapper, captions, todo, results)
        if status is not None:
            return status
    done = 0
    for k, (input_, rel) in enumerate(todo, 1):
        outcome, reason = results.get(k, ("", ""))
        if outcome == "done":
            done += 1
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
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT, signal.SIGHUP})
    if stop.signal is not None:
        return stopped(stop)
    sys.stderr.write("\n".join(summary_lines(done, skipped, failed)) + "\n")
    sys.stderr.flush()
    return 1 if failed else 0


def job_main(args):
    """On another machine, the job's command: the job script beside this."""
    job = find_job()
    if not job:
        warn("cannot find worker-batch-job in lib/")
        return 1
    os.execv(job, [job, *args])


def run(argv):
    """The command line as bin/worker-batch gets it; the exit status."""
    if argv[:1] == ["--job"]:
        return job_main(argv[1:])
    if argv[:1] == ["--probe"]:
        return probe(int(argv[1]), int(argv[2]) if len(argv) > 2 else 0)
    try:
        return main(argv)
    except BrokenPipeError:
        return 1
