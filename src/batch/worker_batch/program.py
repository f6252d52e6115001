"""What every part of worker-batch says itself by: its name, its version, and
its usage errors and warnings, which go to the standard error."""

import sys

PROG = "worker-batch"
VERSION = "0.1.0"


class UsageError(Exception):
    pass


def warn(text):
    sys.stderr.write(f"{PROG}: {text}\n")
