"""What this machine has for the runs: its processors, its memory and this
user's private lock folder; and its answer to the planner's probe."""

import os
import stat

from .program import PROG, warn


def own_cpus():
    return sorted(os.sched_getaffinity(0))


def available_memory():
    """MemAvailable of this machine in bytes, or None where it is not told."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def boot_id():
    """What tells this boot of this machine from any other."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        return f.read().strip()


def lock_dir():
    """This user's folder of processor locks. It must be ours and private,
    since it sits in a shared /tmp."""
    base = os.path.join(os.environ.get("TMPDIR") or "/tmp", f"{PROG}-{os.getuid()}")
    try:
        os.mkdir(base, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return None
    st = os.lstat(base)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
        return None
    return base


def probe(per, model_bytes):
    """What the planner needs to know of this machine: its runs at once, and
    what tells it from another (two sshlogins can be the same machine)."""
    from .plan import make_shares, runs_at_once
    base = lock_dir()
    if base is None:
        warn("no lock folder of this user's own")
        return 1
    shares = make_shares(own_cpus(), per)
    st = os.stat(base)
    print(runs_at_once(shares, available_memory(), model_bytes),
          f"{boot_id()}:{st.st_dev}:{st.st_ino}")
    return 0
