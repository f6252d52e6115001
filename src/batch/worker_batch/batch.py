"""One command's runs: where they go (this machine's shares or the logins),
the run folder that GNU parallel works in, the retry of lost jobs and what
the jobs that left no report get."""

import fcntl
import os
import shutil
import sys
import tempfile
import time

from .machine import available_memory, own_cpus
from .model import model_bytes
from .job import write_err, write_settings
from .options import job_settings
from .out_folder import RUN_PREFIX
from .parallel import publish, read_exits, run_parallel, write_jobs
from .plan import make_shares, parse_login, plan_logins, run_memory, runs_at_once
from .program import PROG, warn
from .programs import here
from .shown import printable, printable_text
from .ssh import SSH_MAX_SESSIONS, close_shared, probe_logins, shared_ssh
from .stop import SIGNAL_GRACE_SECONDS, end_jobs, stopped
from .summary import Progress


def ssh_where(plan, shared):
    """GNU parallel's logins for plan and the environment it runs in: one
    connection a machine (shared) where its sshd takes that many sessions
    over one; else a login a run (None, the command's own)."""
    where = ["--sshlogin", ",".join(f"{n}/{host}" for n, host in plan)]
    if shared and all(n <= SSH_MAX_SESSIONS for n, _ in plan):
        return where, dict(os.environ, PARALLEL_SSH=shared)
    return where, None


def run_batch(o, stop, programs, todo, results):
    """Runs the inputs of todo; fills results. Returns an exit status when
    the command ends here (stopped, or a dry run), else None."""
    index, count = o.shard
    joblog = os.path.join(o.out, "joblog" if count == 1 else f"joblog.{index}-of-{count}")
    env = None
    if o.sshlogin:
        logins = [s for s in o.sshlogin.split(",") if s]
        base_ssh = os.environ.get("PARALLEL_SSH") or "ssh"
        shared = shared_ssh(base_ssh)
        probe_env = dict(os.environ, PARALLEL_SSH=shared or base_ssh)
        answers, complaints = probe_logins(o, logins, probe_env)
        for login in logins:
            host = parse_login(login)[1]
            if host not in answers:
                said = f": {printable_text(complaints[host])}" if host in complaints else ""
                warn(f"left out {printable(host)}: no answer to {PROG} --probe there{said}")
        plan = plan_logins(logins, answers)
        if shared:
            hosts = sorted(answers)
        if not plan:
            if shared:
                close_shared(base_ssh, hosts)
            warn("no machine of --sshlogin answered")
            for k in range(1, len(todo) + 1):
                results[k] = ("failed", "not started: no machine of --sshlogin answered")
            return None
        where, env = ssh_where(plan, shared)
        where_text = "on " + ", ".join(f"{host} ({n} at a time)" for n, host in plan)
        # The other machines find it on their PATH.
        job_command = ["exec", PROG, "--job"]
    else:
        shares = make_shares(own_cpus(), o.per)
        jobs = min(runs_at_once(shares, available_memory(), model_bytes(o.model)), len(todo))
        if jobs < min(len(shares), len(todo)):
            warn(f"{jobs} run(s) at a time, not {len(shares)}: the available memory holds no "
                 f"more (a run is taken to need "
                 f"{run_memory(model_bytes(o.model), len(shares[0])) >> 20} MiB)")
        where = ["--jobs", str(jobs)]
        where_text = (f"on this machine, {jobs} at a time on shares of "
                      f"{', '.join(','.join(map(str, s)) for s in shares[:jobs])}")
        # exec: the job's shell becomes the run, so that whoever signals the
        # job waits for the run's own clean-up.
        job_command = ["exec", os.path.join(here(), PROG), "--job"]
    if o.dry_run:
        if o.sshlogin and shared:
            close_shared(base_ssh, hosts)
        return dry_run(o, todo, where_text)

    started = time.time()
    run_dir = tempfile.mkdtemp(prefix=RUN_PREFIX, dir=o.out)
    lock_fd = os.open(os.path.join(run_dir, "lock"), os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC,
                      0o600)
    fcntl.flock(lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    stop.run_dir = run_dir
    if stop.signal is not None:
        stop.handle(stop.signal, None)
    try:
        os.mkdir(os.path.join(run_dir, "running"))
        write_settings(run_dir, {**job_settings(o), **programs})
        progress = Progress(len(todo), o.progress, sys.stderr.isatty())
        jobs_file = os.path.join(run_dir, "jobs")
        write_jobs(jobs_file, [(k, *pair) for k, pair in enumerate(todo, 1)])
        run_log = os.path.join(run_dir, "joblog")
        status = run_parallel(o, stop, run_dir, jobs_file, job_command, where, run_log,
                              progress, results, env)
        exits = read_exits(run_log)
        lost = [k for k in range(1, len(todo) + 1) if k not in results]
        if o.sshlogin and lost and not stop.stopping and status is not None:
            # A login that failed (ssh refused or dropped it): once more, on
            # the machines that still answer.
            still, _ = probe_logins(o, logins, probe_env)
            for host in sorted(set(answers) - set(still)):
                warn(f"left out {printable(host)} from now on: no answer to {PROG} --probe "
                     "there any more")
            replan = plan_logins(logins, still)
            if replan:
                # A shared connection only if the first plan had one too.
                where, env = ssh_where(replan, shared if env is not None else None)
                retry_file = os.path.join(run_dir, "retry")
                write_jobs(retry_file, [(k, *todo[k - 1]) for k in lost])
                retry_log = os.path.join(run_dir, "joblog.retry")
                if run_parallel(o, stop, run_dir, retry_file, job_command, where, retry_log,
                                progress, results, env) is not None and os.path.exists(retry_log):
                    # Its lines in the joblog too, numbered by their inputs.
                    with open(run_log, "a") as log, open(retry_log, errors="replace") as extra:
                        for line in extra.readlines()[1:]:
                            seq, tab, rest = line.partition("\t")
                            if seq.isdigit() and tab:
                                log.write(f"{lost[int(seq) - 1]}\t{rest}")
                    exits.update({lost[seq - 1]: value
                                  for seq, value in read_exits(retry_log).items()})
        if not stop.stopping and status is not None and (
                status == 255 or any(r[0] == "stopped" for r in results.values())):
            # Ended by a signal that was sent to every process at once: the
            # one for this process may still be on its way.
            deadline = time.monotonic() + SIGNAL_GRACE_SECONDS
            while stop.signal is None and time.monotonic() < deadline:
                time.sleep(0.02)
        if stop.signal is not None:
            # Not before every job of the run has gone, the workers with them.
            end_jobs(os.path.join(run_dir, "running"))
            publish(run_log, joblog)
            progress.close()
            return stopped(stop, results, len(todo))
        if stop.halted is not None:
            end_jobs(os.path.join(run_dir, "running"))
        publish(run_log, joblog)
        progress.close()
        for k in range(1, len(todo) + 1):
            input_, rel = todo[k - 1]
            if stop.halted is not None and results.get(k, ("stopped",))[0] == "stopped":
                # A run ended by the halt may have failed first, its report
                # lost as GNU parallel was ending.
                failed_first = k not in results and \
                    made_since(os.path.join(o.out, rel + ".err"), started)
                results[k] = ("failed", "") if failed_first else ("not run", "")
            if k in results:
                continue
            if k not in exits:
                # Never started: nothing to report in a .err.
                results[k] = ("failed", "not started: GNU parallel ended first")
                continue
            text = f"its run ended with no report (exit {exits[k]})"
            written = write_err(o.out, rel, text)
            results[k] = ("failed", "" if written else text)
        return None
    finally:
        remove_run_dir(run_dir)
        os.close(lock_fd)
        if o.sshlogin and shared:
            close_shared(base_ssh, hosts)


def made_since(path, when):
    try:
        return os.stat(path).st_mtime >= when
    except OSError:
        return False


# A job that GNU parallel started as it was ending may still be entering the
# run folder (it finds the folder gone, or the stop mark, and ends).
REMOVE_RUN_DIR_SECONDS = 2.0


def remove_run_dir(run_dir):
    deadline = time.monotonic() + REMOVE_RUN_DIR_SECONDS
    while True:
        shutil.rmtree(run_dir, ignore_errors=True)
        if not os.path.lexists(run_dir) or time.monotonic() > deadline:
            return
        time.sleep(0.02)


def dry_run(o, todo, where_text):
    out = sys.stdout
    out.write(f"{PROG}: would run {len(todo)} input(s) {where_text}\n")
    for input_, rel in todo:
        out.write(f"{printable(input_)} -> {printable(os.path.join(o.out, rel))}.jsonl\n")
    return 0
