"""The --out folder: that it can be written, and the temporaries that runs
killed on the way left in it."""

import fcntl
import os
import re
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
    stack = [out]
    while stack:
        folder = stack.pop()
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for entry in entries:
            try:
                st = entry.stat(follow_symlinks=False)
            except OSError:
                continue
            if stat.S_ISDIR(st.st_mode):
                if entry.name.startswith(RUN_PREFIX):
                    if now - st.st_mtime > SWEEP_MIN_AGE_SECONDS and \
                            unlocked(os.path.join(entry.path, "lock")):
                        remove_tree(entry.path)
                else:
                    stack.append(entry.path)
            elif stat.S_ISREG(st.st_mode) and now - st.st_mtime > SWEEP_MIN_AGE_SECONDS:
                part = PART_RE.match(entry.name)
                if part and unlocked(os.path.join(out, RUN_PREFIX + part.group(1), "lock")):
                    try:
                        os.unlink(entry.path)
                    except OSError:
                        pass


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


def remove_tree(path):
    for folder, dirs, files in os.walk(path, topdown=False):
        for name in files:
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass
        for name in dirs:
            try:
                os.rmdir(os.path.join(folder, name))
            except OSError:
                pass
    try:
        os.rmdir(path)
    except OSError:
        pass
