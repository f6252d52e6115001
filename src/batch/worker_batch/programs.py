"""The programs worker-batch runs, found beside it or on PATH."""

import os
import shutil
import sys

from .program import UsageError
from .shown import printable


def here():
    return os.path.dirname(os.path.realpath(sys.argv[0]))


def find_worker():
    beside = os.path.join(here(), "worker")
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    return shutil.which("worker")


def find_job():
    """The job script: in lib/ beside the planner's bin/, else beside the
    worker's (links resolved)."""
    candidates = [os.path.join(here(), "..", "lib", "worker-batch-job"),
                  os.path.join(here(), "worker-batch-job")]
    worker = find_worker()
    if worker:
        candidates.append(os.path.join(os.path.dirname(os.path.realpath(worker)), "..", "lib",
                                       "worker-batch-job"))
    for path in candidates:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.normpath(path)
    return None


def check_ffmpeg(ffmpeg):
    if "/" in ffmpeg:
        ok = os.path.isfile(ffmpeg) and os.access(ffmpeg, os.X_OK)
    else:
        ok = shutil.which(ffmpeg) is not None
    if not ok:
        raise UsageError(f"--ffmpeg: no such program: {printable(ffmpeg)}")


def find_sandbox(worker):
    """ffmpeg-sandbox beside the worker (links resolved), or None."""
    beside = os.path.join(os.path.dirname(os.path.realpath(worker)), "ffmpeg-sandbox")
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    return None


def find_captions():
    """worker-captions beside the program, else on PATH, or None."""
    beside = os.path.join(here(), "worker-captions")
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    return shutil.which("worker-captions")
