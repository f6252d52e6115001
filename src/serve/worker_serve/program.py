"""What every part of worker-serve says itself by: its name, its version,
its usage errors and its messages, which go to the standard error."""

import sys

PROG = "worker-serve"
VERSION = "0.1.0"


class UsageError(Exception):
    pass


def say(text):
    sys.stderr.write(f"{PROG}: {text}\n")
    sys.stderr.flush()
