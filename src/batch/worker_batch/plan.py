"""How many runs, on which processors, and how many on each login: pure
arithmetic over what the machines tell."""

# Unless --per says otherwise, the processors are divided among the inputs,
# one a run when there are as many inputs as processors: on a full folder
# the fastest share and the cheapest in processor time (bench/README.md).

# A run's peak memory, measured on the bench models (22 kB, 65 MiB and 769
# MiB of files): a fixed part (the engine's libraries, ffmpeg's pipe, the
# windows), a part that grows with the model's files, and a part for each
# worker beyond the first; these cover every case measured.
RUN_BASE_BYTES = 64 << 20
RUN_MODEL_FACTOR = 1.5
RUN_EXTRA_WORKER_BYTES = 30 << 20
# The worker's own plan: two processors go to ffmpeg and the main thread; on
# 8 or more of the rest a worker takes 4, up to this many workers.
WORKER_MAX_WORKERS = 6
WORKER_PROCESSORS_EACH = 4


def default_per(processors, inputs, runs_by_memory=None):
    """The share when --per is not given: every input, or as many as the
    memory holds, at once on the processors, one processor a run at least."""
    runs = max(1, inputs if runs_by_memory is None else min(inputs, runs_by_memory))
    return max(1, processors // runs)


def plan_per(processors, inputs, model_bytes, available_bytes):
    """default_per with the runs the available memory holds (None when it
    is not known), each on one processor, as --per is planned before the
    shares are."""
    by_memory = None if available_bytes is None else \
        available_bytes // run_memory(model_bytes, 1)
    return default_per(processors, inputs, by_memory)


def make_shares(cpus, per):
    """Shares of at least per processors out of cpus (in order): as many as
    fit, the remainder one each to the first, so that they cover the mask;
    one share of them all when there are fewer than per."""
    n = len(cpus)
    count = max(n // per, 1)
    size, extra = divmod(n, count)
    shares, start = [], 0
    for k in range(count):
        length = size + (1 if k < extra else 0)
        shares.append(cpus[start:start + length])
        start += length
    return shares


def workers_of(share_size):
    """The workers of the worker's own plan on a share of this size."""
    usable = max(share_size - 2, 0)
    if usable < 2 * WORKER_PROCESSORS_EACH:
        return 1
    return min(usable // WORKER_PROCESSORS_EACH, WORKER_MAX_WORKERS)


def run_memory(model_bytes, share_size=1):
    """What one run on a share of this size is taken to need at its peak."""
    return int(RUN_BASE_BYTES + RUN_MODEL_FACTOR * model_bytes +
               RUN_EXTRA_WORKER_BYTES * (workers_of(share_size) - 1))


def runs_at_once(shares, available_bytes, model_bytes):
    """As many runs as there are shares and the available memory holds,
    one at least."""
    if available_bytes is None:
        return len(shares)
    need = run_memory(model_bytes, max(len(s) for s in shares))
    return max(1, min(len(shares), available_bytes // need))


def parse_login(login):
    """(the count it sets or None, the host) of an sshlogin."""
    import re  # here: every run imports this module, and none of them needs it
    match = re.fullmatch(r"([0-9]+)/(.*)", login, re.S)
    return (int(match.group(1)), match.group(2)) if match else (None, login)


def plan_logins(logins, answers):
    """Job counts for each login: [(count, host)] for those that answered.
    answers maps a host to (runs at once, machine identity). The logins that
    are one machine split its runs, unless a login sets its own count."""
    parsed = [parse_login(login) for login in logins]
    sharing = {}
    for count, host in parsed:
        if host in answers and count is None:
            key = answers[host][1]
            sharing[key] = sharing.get(key, 0) + 1
    handed, plan = {}, []
    for count, host in parsed:
        if host not in answers:
            continue
        if count is None:
            total, key = answers[host]
            n, before = sharing[key], handed.get(key, 0)
            count = max(total // n + (1 if before < total % n else 0), 1)
            handed[key] = before + 1
        plan.append((count, host))
    return plan
