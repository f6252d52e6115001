"""What the sandbox suites share: the wrapper, the worker's ffmpeg
arguments, C stand-ins compiled by the tests, links that give the worker's
child a working directory of the test's choosing, the processes a run leaves
below the worker, and ffmpeg's messages without their addresses."""

import json
import os
import re
import subprocess
import sys

import faults_support as fs

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "batch"))
from worker_batch.job import probe_command  # noqa: E402

SANDBOX = os.environ["WORKER_FFMPEG_SANDBOX"]
# FFMPEG_SANDBOX_FILTER's values, in the order of the suites' columns.
FILTER_NAMES = ("allow-list", "deny-list")
# The worker's ffmpeg arguments around the input (ffmpeg_arguments in
# src/core/audio/ffmpeg_command.cpp).
BEFORE_INPUT = ["-nostdin", "-hide_banner", "-loglevel", "error", "-ss", "0.000", "-i"]
AFTER_INPUT = ["-vn", "-ac", "1", "-ar", "16000", "-f", "s16le", "pipe:1"]


def worker_arguments(media):
    """What the worker gives ffmpeg for media."""
    return [*BEFORE_INPUT, media, *AFTER_INPUT]


def probe_arguments(media):
    """What worker-batch gives the sandbox to read media's duration (its
    own list, so that the two cannot part)."""
    return probe_command("ffprobe", media)[1:]


def compile_c(source, output, defines=None):
    """source compiled to output with each define (a number, or a string
    that becomes a C string); returns output."""
    flags = []
    for name, value in (defines or {}).items():
        text = str(value) if isinstance(value, int) else '"' + str(value).replace("\\", "\\\\").replace('"', '\\"') + '"'
        flags.append(f"-D{name}={text}")
    subprocess.run(["gcc", "-std=gnu17", "-O1", "-Wall", "-Wextra", "-Werror", *flags, "-o", output, source],
                   check=True)
    return output


def link_into(folder, target, name):
    """A link at folder/name to target: as --ffmpeg, the worker runs its
    child in folder, where a relative media name is then looked up."""
    path = os.path.join(folder, name)
    os.symlink(target, path)
    return path


def descendants(pid):
    """Every process below pid, the nearest first, each as (pid, name)."""
    found, queue = [], [pid]
    while queue:
        for child in fs.children_of(queue.pop(0)):
            try:
                with open(f"/proc/{child}/comm") as f:
                    found.append((child, f.read().strip()))
            except OSError:
                continue
            queue.append(child)
    return found


def without_addresses(text):
    """ffmpeg's messages name their contexts with addresses ("[mp3 @
    0x55d0c1a2b3c0]"), which differ from run to run."""
    return re.sub(rb" @ 0x[0-9a-f]+\]", b" @ 0x...]", text)


# What the launcher adds to the error text of a run that failed after the
# allow-list refused some of its calls.
REFUSED_BY_ALLOW_LIST = re.compile(
    rb"ffmpeg-sandbox: the sandbox's allow-list refused \d+ system calls? \(the first: number \d+\); "
    rb"an ffmpeg that needs calls beyond Debian's runs with FFMPEG_SANDBOX_FILTER=deny-list\n")


def report(stderr, filter_name=None):
    """A stand-in's JSON report, the first line of stderr, checking what
    follows it: the allow-list's line under the allow-list (the stand-ins
    fail, and make calls outside it), else nothing."""
    first, _, rest = stderr.partition(b"\n")
    if filter_name == "allow-list":
        assert REFUSED_BY_ALLOW_LIST.fullmatch(rest), rest
    else:
        assert rest == b"", rest
    return json.loads(first)
