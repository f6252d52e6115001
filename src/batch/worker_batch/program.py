"""What every part of worker-batch says itself by: its name, its version, and
its usage errors and warnings, which go to the standard error."""

import signal
import sys

PROG = "worker-batch"
VERSION = "0.1.0"
# The signals that stop a batch, the command's and its jobs' alike.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


class UsageError(Exception):
    pass


def warn(text):
    sys.stderr.write(f"{PROG}: {text}\n")
