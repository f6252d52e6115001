"""What the speech suites share: the paths of the project's tools, and the one
way a suite that lacks what it needs ends: "skipped: <reason>" on standard
output and exit status 77, which CTest counts as skipped (SKIP_RETURN_CODE),
and the same line in WORKER_SKIP_LOG, which scripts/test prints after the run."""

import os
import subprocess
import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests" / "tools"), str(ROOT / "scripts"), str(ROOT / "bench" / "tools")]

from measuring import ffmpeg_alone  # noqa: E402

SKIP_STATUS = 77


def skip(reason):
    print(f"skipped: {reason}", flush=True)
    # scripts/test names a file here, since CTest shows no skipped test's output.
    if os.environ.get("WORKER_SKIP_LOG"):
        with open(os.environ["WORKER_SKIP_LOG"], "a") as log:
            log.write(f"{Path(sys.argv[0]).name}: {reason}\n")
    sys.exit(SKIP_STATUS)


class Unavailable(Exception):
    """What a suite needs cannot be had here; the text says what and why."""


def run_suite(prepare):
    """Calls prepare(), which raises Unavailable for what it cannot have (any
    other exception is a fault and fails the suite), then runs the cases."""
    try:
        prepare()
    except Unavailable as error:
        skip(" ".join(str(error).split()))
    unittest.main()


def decoded(path):
    """The 16 kHz mono 16-bit samples ffmpeg decodes from path for the worker, as bytes."""
    return subprocess.run(ffmpeg_alone(str(path)), capture_output=True, check=True, timeout=120).stdout


def worker_bin():
    return os.environ["WORKER_BIN"]
