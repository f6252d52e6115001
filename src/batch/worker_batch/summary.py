"""What the command tells at the end and on the way: the reason an input
failed, the summary and the progress lines."""

import sys
import time

from .program import PROG, warn
from .shown import printable, printable_text


# The runs' reported outcomes that count as done, and as failed with a .err.
DONE = ("done", "skipped")
FAILED = ("failed", "unloadable")


def outcome_counts(outcomes):
    """How many of outcomes are done and how many failed."""
    outcomes = list(outcomes)
    return (sum(o in DONE for o in outcomes), sum(o in FAILED for o in outcomes))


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


def summary_lines(done, skipped, failed, not_run=0, short=()):
    """failed, short: [(input, reason)]; the short ones are among the done."""
    lines = [f"{PROG}: {done} done, {skipped} skipped, {len(failed)} failed" +
             (f", {not_run} not run" if not_run else "") +
             (f", {len(short)} short" if short else "")]
    lines += [f"{PROG}: {kind}: {printable(name)}: {printable_text(reason)}"
              for kind, pairs in (("failed", failed), ("short", short))
              for name, reason in pairs]
    return lines


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def clock(seconds):
    """h:mm:ss, or m:ss under an hour."""
    minutes, secs = divmod(round(seconds), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours}:{minutes:02}:{secs:02}" if hours else f"{minutes}:{secs:02}"


class Progress:
    """How far the run is: a line every `seconds` on standard error, or on
    a terminal one line rewritten in place; none for 0 seconds."""

    def __init__(self, total, seconds, on_terminal):
        self.total = total
        self.seconds = seconds
        self.on_terminal = on_terminal
        self.done = self.failed = 0
        self.start = self.last = time.monotonic()
        self.shown = ""

    def text(self, now):
        ended = self.done + self.failed
        elapsed = now - self.start
        line = (f"{ended} of {self.total} ended: {self.done} done, {self.failed} failed; "
                f"{100 * ended // max(self.total, 1)}%, {clock(elapsed)} elapsed")
        if 0 < ended < self.total:
            line += f", about {clock(elapsed / ended * (self.total - ended))} left"
        return line

    def tick(self, force=False):
        now = time.monotonic()
        if self.seconds <= 0:
            return
        if self.on_terminal:
            line = self.text(now)
            if line != self.shown:
                sys.stderr.write(f"\r\x1b[K{PROG}: {line}")
                sys.stderr.flush()
                self.shown = line
        elif force or now - self.last >= self.seconds:
            self.last = now
            warn(self.text(now))

    def close(self):
        """The terminal's line ended, before what follows it."""
        if self.on_terminal and self.shown:
            self.tick()
            sys.stderr.write("\n")
            self.shown = ""


def stopped_line(signal_name, done, failed, total):
    """What a stop signal left: what was done of what was to run (the
    failures by their .err: a stopped command has no summary of failures)."""
    return (f"stopped by {signal_name}: {done} done, {failed} with a .err, "
            f"{total - done - failed} not run")
