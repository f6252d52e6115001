"""What the command tells at the end and on the way: the reason an input
failed, the summary and the progress lines."""

import time

from .program import PROG, warn
from .shown import printable, printable_text


def reason_from_err(data):
    """The first line of the worker's report in a .err, or its last line."""
    lines = [line for line in data.decode("utf-8", "surrogateescape").split("\n") if line.strip()]
    # Its own line first: a run it timed out or saw killed may have a report
    # of the worker's too.
    for line in lines:
        if line.startswith(f"{PROG}: "):
            return line[len(PROG) + 2:]
    for line in lines:
        if line.startswith("error: "):
            return line[len("error: "):]
    return lines[-1] if lines else "no report"


def summary_lines(done, skipped, failed):
    """failed: [(input, reason)]"""
    lines = [f"{PROG}: {done} done, {skipped} skipped, {len(failed)} failed"]
    lines += [f"{PROG}: failed: {printable(name)}: {printable_text(reason)}"
              for name, reason in failed]
    return lines


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


class Progress:
    def __init__(self, total, seconds, on_terminal):
        self.total = total
        self.seconds = 0 if on_terminal else seconds
        self.done = self.failed = 0
        self.last = time.monotonic()

    def tick(self, force=False):
        if self.seconds <= 0:
            return
        now = time.monotonic()
        if force or now - self.last >= self.seconds:
            self.last = now
            warn(f"{self.done + self.failed} of {self.total} ended: {self.done} done, "
                 f"{self.failed} failed")
