"""What the batch sections of run_benchmarks.py share: the recordings and
their expected words, the commands (worker-batch, the loop of one worker run
after another), one measured step of a round, the load while a series runs,
and how the shares and the outputs are read back.

Every command runs under taskset on all processors, so worker-batch divides
the same mask as the loop gets. Each round writes into a fresh folder, removed
once its transcripts are read: worker-batch's must hold the loop's words, with
the same times. Their lines may differ, since a line ends each group of
windows and the groups follow a run's thread plan. CPU time is os.wait4's for
the command and the children it reaped (bash, parallel and worker-batch wait
for theirs, so a whole tree counts), and so is the peak of a run: the largest
resident set of any process of the tree.
"""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from measuring import differences, expected_words, timed
from tables import spread

MODEL = "heavy"
# The load average is sampled this often while a series runs.
LOAD_SAMPLE_SECONDS = 5.0


class LoadSampler:
    """The 1-minute load average every few seconds, on a thread of its own,
    and `uptime` at the start and the end."""

    def __init__(self):
        self.samples = [os.getloadavg()[0]]
        self.uptimes = [uptime()]
        self.busy = [busy_seconds()[0]]
        self.times = [time.monotonic()]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.wait(LOAD_SAMPLE_SECONDS):
            self.samples.append(os.getloadavg()[0])

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.uptimes.append(uptime())
        self.busy.append(busy_seconds()[0])
        self.times.append(time.monotonic())

    def text(self, own_cpu=None):
        """The load; given the CPU seconds of every command measured, also
        how many processors the rest of the machine's work kept busy."""
        others = ""
        if own_cpu is not None:
            busy = (self.busy[-1] - self.busy[0] - own_cpu) / (self.times[-1] - self.times[0])
            others = f"; other work kept {max(0.0, busy):.1f} processors busy on average (`/proc/stat`)"
        return (f"load average (1 min) sampled every {LOAD_SAMPLE_SECONDS:.0f} s: {spread(self.samples, 1)}; "
                f"`uptime` at the start: {self.uptimes[0]}; at the end: {self.uptimes[-1]}{others}")


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def recordings(ctx, folder="batch"):
    files = sorted(glob.glob(os.path.join(ctx.data, folder, "*.wav")))
    if not files:
        sys.exit(f"the {folder} recordings are missing: build the bench_data target")
    return files


def expected_for(ctx, media):
    folder, name = os.path.split(os.path.splitext(media)[0])
    return os.path.join(ctx.data, os.path.basename(folder) + "-expected", name + ".json")


def audio_seconds(files):
    """The recordings' length, from their WAV headers: 16 kHz mono s16le."""
    return sum((os.path.getsize(f) - 44) / (16000 * 2) for f in files)


def batch_command(program, model, out, ffmpeg, per, folder, locks=None):
    """worker-batch, with --per unless per is "default"; with locks, its
    share locks in a folder of their own, so that no other worker-batch on
    this machine holds them meanwhile."""
    prefix = ["env", f"TMPDIR={locks}"] if locks else []
    shares = [] if per == "default" else ["--per", str(per)]
    return [*prefix, program, "--model", model, "--out", out, "--ffmpeg", ffmpeg, *shares, folder]


# ffmpeg behind a line that records the processors the run gave it: the child
# inherits the worker's mask, so this shows the shares worker-batch made.
MASK_WRAPPER = """#!/bin/sh
grep '^Cpus_allowed_list' /proc/self/status >> '{log}'
exec ffmpeg "$@"
"""

# One run after another, each transcript as worker-batch names it, so the two
# folders compare file by file.
LOOP_SCRIPT = 'set -euo pipefail; program=$1 model=$2 out=$3 ffmpeg=$4; shift 4\n' \
              'for f; do "$program" --model "$model" --ffmpeg "$ffmpeg" "$f" > "$out/${f##*/}.jsonl"; done'


def add_batch_steps(ctx, steps, pers, model, folder, cpus):
    """Adds a step for each worker-batch build at each of its shares; returns what they measure."""
    measured = {}
    for build, bin_folder, only in ctx.batch_builds:
        program = os.path.join(bin_folder, "worker-batch")
        for per in (p for p in pers if only is None or p in only):
            m = measured[(build, per)] = Measured(label(ctx, build, per))
            command = lambda out, ffmpeg, locks, per=per, program=program: batch_command(  # noqa: E731
                program, ctx.model(model), out, ffmpeg, per, folder, locks)
            steps[(build, per)] = measure(ctx, command, m, cpus)
    return measured


def loop_command(ctx, model, out, ffmpeg, files):
    return ["bash", "-c", LOOP_SCRIPT, "loop", ctx.batch_worker, ctx.model(model), out, ffmpeg, *files]


def transcripts(out):
    """Each transcript's words as printed (text, start, end), by file name."""
    found = {}
    for path in sorted(glob.glob(os.path.join(out, "*.jsonl"))):
        with open(path, encoding="utf-8") as f:
            found[os.path.basename(path)] = [tuple(sorted(w.items())) for line in f
                                             for w in json.loads(line).get("words", [])]
    return found


class Measured:
    """The runs of one command across the rounds, and what its outputs were."""

    def __init__(self, name):
        self.name = name
        self.runs = []
        self.outputs = []
        self.masks = set()

    def walls(self):
        return [r.wall for r in self.runs]


def measure(ctx, command_for, measured, cpus):
    """A step of a round: command_for(out, ffmpeg, locks) in a fresh folder,
    whose transcripts are kept for checking and the folder removed."""

    def step():
        folder = tempfile.mkdtemp(prefix="batch-", dir=ctx.out)
        try:
            out, log, ffmpeg, locks = (os.path.join(folder, name) for name in ("out", "masks", "ffmpeg", "locks"))
            os.mkdir(out)
            os.mkdir(locks)
            with open(ffmpeg, "w") as f:
                f.write(MASK_WRAPPER.format(log=log))
            os.chmod(ffmpeg, 0o755)
            measured.runs.append(timed(command_for(out, ffmpeg, locks), cpus, tree=True))
            measured.outputs.append(transcripts(out))
            if os.path.exists(log):
                with open(log) as f:
                    measured.masks.update(line.split(":", 1)[1].strip() for line in f)
        finally:
            shutil.rmtree(folder)

    return step


def processors_in(mask):
    """How many processors a list such as 0-4,9 names."""
    count = 0
    for part in mask.split(","):
        low, _, high = part.partition("-")
        count += int(high or low) - int(low) + 1
    return count


def share_sizes(masks):
    return sorted((processors_in(m) for m in masks), reverse=True)


def share_text(masks):
    """The distinct masks seen, as their count and their sizes: 3 (5, 5, 5);
    many equal ones as 15 (1 each)."""
    sizes = share_sizes(masks)
    if len(sizes) > 4 and len(set(sizes)) == 1:
        return f"{len(sizes)} ({sizes[0]} each)"
    if len(sizes) > 4:
        return f"{len(sizes)} ({sizes[-1]}-{sizes[0]})"
    return f"{len(sizes)} ({', '.join(map(str, sizes))})"


def words_off(ctx, files, outputs):
    """Words of all transcripts that do not pair up with the schedules."""
    total = 0
    for media in files:
        found = [(w["text"], w["start"]) for w in map(dict, outputs.get(os.path.basename(media) + ".jsonl", []))]
        total += differences(found, expected_words(expected_for(ctx, media)))
    return total


def same_as(m, reference):
    same = sum(1 for outputs in m.outputs if outputs == reference)
    return "yes" if same == len(m.outputs) else f"no ({len(m.outputs) - same} of {len(m.outputs)} differ)"


def own_cpu(*measured):
    return sum(r.cpu for m in measured for r in m.runs)


def mib(kb):
    return kb / 1024


def builds_text(ctx):
    return "; ".join(f"`{name}`: `{os.path.relpath(os.path.join(folder, 'worker-batch'))}`"
                     for name, folder, _ in ctx.batch_builds)


def label(ctx, build, per):
    """A command's name in the tables: `--per 5`, with its build's name
    when more than one worker-batch is measured."""
    text = "no `--per`" if per == "default" else f"`--per {per}`"
    return text if len(ctx.batch_builds) == 1 else f"{text} ({build})"


def busy_seconds():
    """The machine's busy and stolen processor seconds so far (/proc/stat)."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    ticks = os.sysconf("SC_CLK_TCK")
    user, nice, system, _idle, _iowait, irq, softirq, steal = fields[:8]
    return (user + nice + system + irq + softirq) / ticks, steal / ticks
