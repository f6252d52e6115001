"""The --out folder: that it can be written, and the temporaries that runs
killed on the way left in it."""

import fcntl
import os
import re
import shutil
import stat
import tempfile
import time

from .program import UsageError
from .shown import printable

# Temporary files of a run stay hidden and never end in .jsonl or .err, so no
# later run takes one for a result; these are the names the sweep removes.
# Their tag is that of the run folder of the command that made them.
PART_RE = re.compile(r"^\..*\.(?:jsonl|err|srt|vtt|txt)\.([a-z0-9_]{8})\.part$", re.S)
RUN_PREFIX = ".worker-batch-run."
# A run folder this young may belong to a command that has made it and not
# yet locked it; the sweep leaves it, and the files of its tag, alone.
SWEEP_MIN_AGE_SECONDS = 60


def check_out(out):
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise UsageError(f"--out: cannot make {printable(out)}: {e.strerror}")
    if not os.path.isdir(out):
        raise UsageError(f"--out: not a folder: {printable(out)}")
    if not os.access(out, os.W_OK | os.X_OK):
        raise UsageError(f"--out: cannot write in {printable(out)}")
    try:
        fd, probe_name = tempfile.mkstemp(prefix=RUN_PREFIX, suffix=".probe", dir=out)
    except OSError as e:
        raise UsageError(f"--out: cannot write in {printable(out)}: {e.strerror}")
    os.close(fd)
    os.unlink(probe_name)


def sweep(out):
    """Removes the temporary files and run folders of runs that have ended
    without removing them (killed): those nobody holds a lock on, and not
    too young."""
    now = time.time()
    for folder, dirs, files in os.walk(out):
        for name in [d for d in dirs if d.startswith(RUN_PREFIX)]:
            # A run folder is never walked into, only removed when it is old
            # and its command has gone.
            dirs.remove(name)
            path = os.path.join(folder, name)
            if _older(path, now) and unlocked(os.path.join(path, "lock")):
                shutil.rmtree(path, ignore_errors=True)
        for name in files:
            part = PART_RE.match(name)
            path = os.path.join(folder, name)
            if part and _older(path, now) and \
                    unlocked(os.path.join(out, RUN_PREFIX + part.group(1), "lock")):
                try:
                    os.unlink(path)
                except OSError:
                    pass


def _older(path, now):
    """True for a regular file or folder (not a link) old enough to sweep."""
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return (stat.S_ISDIR(st.st_mode) or stat.S_ISREG(st.st_mode)) and \
        now - st.st_mtime > SWEEP_MIN_AGE_SECONDS


def unlocked(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)
