"""The programs worker-batch runs, found beside it or on PATH."""

import os
import sys

from .program import UsageError
from .shown import printable


def here():
    return os.path.dirname(os.path.realpath(sys.argv[0]))


def _executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def _beside_or_on_path(name):
    import shutil  # here: a run imports this module, and finds its programs beside it
    beside = os.path.join(here(), name)
    return beside if _executable(beside) else shutil.which(name)


def find_worker():
    """The worker beside this program, else on PATH; None when neither."""
    return _beside_or_on_path("worker")


def find_sandbox(worker):
    """ffmpeg-sandbox beside the worker (its links resolved), or None."""
    path = os.path.join(os.path.dirname(os.path.realpath(worker)), "ffmpeg-sandbox")
    return path if _executable(path) else None


def find_captions():
    """worker-captions beside this program, else on PATH; None when neither."""
    return _beside_or_on_path("worker-captions")


def find_ffprobe(ffmpeg):
    """ffprobe in the folder of the --ffmpeg program (a bare name as PATH
    finds it), else on PATH: the same build reads the inputs alike. None
    when neither."""
    import shutil
    path = ffmpeg if "/" in ffmpeg else shutil.which(ffmpeg)
    if path:
        beside = os.path.join(os.path.dirname(path), "ffprobe")
        if _executable(beside):
            return beside
    return shutil.which("ffprobe")


def check_ffmpeg(ffmpeg):
    import shutil
    if "/" in ffmpeg:
        ok = _executable(ffmpeg)
    else:
        ok = shutil.which(ffmpeg) is not None
    if not ok:
        raise UsageError(f"--ffmpeg: no such program: {printable(ffmpeg)}")
