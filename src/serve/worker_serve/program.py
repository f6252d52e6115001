"""What every part of worker-serve says itself by: its name, its version,
its usage errors and its messages, which go to the standard error."""

import sys

# The project's one version, which worker-batch's tests hold to CMake's.
from worker_batch.program import VERSION  # noqa: F401  (part of this module's surface)
# worker-batch's own, so that what its checks raise is reported as ours.
from worker_batch.program import UsageError  # noqa: F401  (part of this module's surface)

PROG = "worker-serve"


def say(text):
    sys.stderr.write(f"{PROG}: {text}\n")
    sys.stderr.flush()
