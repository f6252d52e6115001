"""Claiming a share of processors for one run, against every other run of
this user on this machine, whatever command started it: one lock file a
processor in the user's private lock folder, taken with flock(2).

A share is claimed only when every one of its processors is; the locks are
held by the open descriptors, so a child that inherits them (pass_fds) keeps
the share for as long as it lives, and the kernel frees it when the last
holder dies, SIGKILL included."""

import fcntl
import os
import time

POLL_SECONDS = 0.2


class Claim:
    """The locks of one claimed share. Release once; a child started with
    pass_fds=claim.fds holds the share as long as it lives."""

    def __init__(self, cpus, fds):
        self.cpus = list(cpus)
        self.fds = list(fds)

    def release(self):
        fds, self.fds = self.fds, []
        for fd in fds:
            os.close(fd)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.release()


def _lock_path(lock_dir, cpu):
    return os.path.join(lock_dir, f"cpu-{cpu}")


def try_claim(lock_dir, share):
    """The share's locks, all of them at once, or None when any is held."""
    held = []
    try:
        for cpu in share:
            fd = os.open(_lock_path(lock_dir, cpu), os.O_WRONLY | os.O_CREAT | os.O_APPEND |
                         os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
            held.append(fd)
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        for fd in held:
            os.close(fd)
        return None
    except OSError:
        for fd in held:
            os.close(fd)
        raise
    return Claim(share, held)


def claim_share(lock_dir, shares, first=0, stopping=None, wait=True):
    """The first free share, looking from shares[first] on round the list;
    while none is free, waits (polling) unless wait is false, then None.
    stopping(), when given, is asked between rounds: true gives None."""
    order = [shares[(first + k) % len(shares)] for k in range(len(shares))]
    while True:
        for share in order:
            claim = try_claim(lock_dir, share)
            if claim is not None:
                return claim
        if not wait or (stopping is not None and stopping()):
            return None
        time.sleep(POLL_SECONDS)
