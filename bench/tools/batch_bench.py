"""The batch section of run_benchmarks.py: a folder of twelve 5-minute
recordings on the heavy model, through worker-batch at each --per, against a
plain loop of one worker run after another on the whole machine and the Node
peer one file after another, in interleaved rounds.

Every command runs under taskset on all processors, so worker-batch divides
the same mask as the loop gets. Each round writes into a fresh folder, removed
once its transcripts are read: worker-batch's must hold the loop's words, with
the same times. Their lines may differ, since a line ends each group of
windows and the groups follow a run's thread plan. CPU time is os.wait4's for the command and the children it reaped
(bash and worker-batch wait for theirs, so a whole tree counts).
"""

import glob
import json
import os
import shutil
import sys
import tempfile
import threading
from statistics import median

from figures import figure, median_and_bars, pyplot
from measuring import (all_cpus, differences, expected_words, interleaved, peer_threads, plan, processor_count,
                       shown, timed)
from tables import ratios, row, spread, table

MODEL = "heavy"
# The shares worker-batch is measured at, processors per run.
PER_RANGE = range(3, 16)
# The load average is sampled this often while the section runs.
LOAD_SAMPLE_SECONDS = 5.0


class LoadSampler:
    """The 1-minute load average every few seconds, on a thread of its own."""

    def __init__(self):
        self.samples = [os.getloadavg()[0]]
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


def recordings(ctx):
    files = sorted(glob.glob(os.path.join(ctx.data, "batch", "*.wav")))
    if not files:
        sys.exit("the batch recordings are missing: build the bench_data target")
    return files


def expected_for(ctx, media):
    name = os.path.splitext(os.path.basename(media))[0]
    return os.path.join(ctx.data, "batch-expected", name + ".json")


def audio_seconds(ctx, files):
    """The recordings' length, from their WAV headers: 16 kHz mono s16le."""
    return sum((os.path.getsize(f) - 44) / (16000 * 2) for f in files)


def batch_command(ctx, out, ffmpeg, per, folder, locks=None):
    """worker-batch; with locks, its share locks in a folder of their own, so
    that no other worker-batch on this machine holds them meanwhile."""
    prefix = ["env", f"TMPDIR={locks}"] if locks else []
    return [*prefix, ctx.worker_batch, "--model", ctx.model(MODEL), "--out", out, "--ffmpeg", ffmpeg, "--per", str(per),
            folder]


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

PEER_SCRIPT = 'set -euo pipefail; script=$1 model=$2 threads=$3 out=$4; shift 4\n' \
              'for f; do node "$script" "$model" "$f" "$threads" > "$out/${f##*/}.jsonl"; done'


def loop_command(ctx, out, ffmpeg, files):
    return ["bash", "-c", LOOP_SCRIPT, "loop", ctx.batch_worker, ctx.model(MODEL), out, ffmpeg, *files]


def peer_loop_command(ctx, out, _ffmpeg, threads, files):
    return ["bash", "-c", PEER_SCRIPT, "peer", os.path.join(ctx.peer, "transcribe.js"), ctx.model(MODEL),
            str(threads), out, *files]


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

    def __init__(self):
        self.runs = []
        self.outputs = []
        self.masks = set()


def measure(ctx, command_for, measured, cpus):
    """A step of a round: command_for(out) in a fresh folder, whose
    transcripts are kept for checking and the folder removed."""

    def step():
        folder = tempfile.mkdtemp(prefix="batch-", dir=ctx.out)
        try:
            out, log, ffmpeg, locks = (os.path.join(folder, name) for name in ("out", "masks", "ffmpeg", "locks"))
            os.mkdir(out)
            os.mkdir(locks)
            with open(ffmpeg, "w") as f:
                f.write(MASK_WRAPPER.format(log=log))
            os.chmod(ffmpeg, 0o755)
            measured.runs.append(timed(command_for(out, ffmpeg, locks), cpus))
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


def share_text(masks):
    """The distinct masks seen, as their count and their sizes: 3 (5, 5, 5)."""
    sizes = sorted((processors_in(m) for m in masks), reverse=True)
    return f"{len(sizes)} ({', '.join(map(str, sizes))})"


def plans_text(ctx, masks):
    """The worker's plan under each distinct share size."""
    plans = []
    for size in sorted({processors_in(m) for m in masks}, reverse=True):
        shape = plan(ctx, f"0-{size - 1}")
        plans.append(f"{shape['workers']:.0f} x {shape['engine_threads']:.0f}")
    return ", ".join(plans)


def words_off(ctx, files, outputs):
    """Words of all transcripts that do not pair up with the schedules."""
    total = 0
    for media in files:
        found = [(w["text"], w["start"]) for w in map(dict, outputs.get(os.path.basename(media) + ".jsonl", []))]
        total += differences(found, expected_words(expected_for(ctx, media)))
    return total


def section_batch(ctx):
    print("## A folder: worker-batch at each share against one run after another\n")
    if not os.access(ctx.worker_batch, os.X_OK):
        sys.exit(f"worker-batch is missing at {ctx.worker_batch}: run scripts/setup")
    files = recordings(ctx)
    folder = os.path.dirname(files[0])
    hours = audio_seconds(ctx, files) / 3600
    cpus = all_cpus()
    total = processor_count()
    shape = plan(ctx, cpus)
    threads = peer_threads(shape)
    pers = [p for p in PER_RANGE if p <= total] if ctx.batch_per is None else ctx.batch_per
    measured = {"loop": Measured(), "peer": Measured()}
    steps = {
        "loop": measure(ctx, lambda out, ffmpeg, _: loop_command(ctx, out, ffmpeg, files), measured["loop"], cpus),
        "peer": measure(ctx, lambda out, ffmpeg, _: peer_loop_command(ctx, out, ffmpeg, threads, files),
                        measured["peer"], cpus),
    }
    for per in pers:
        measured[per] = Measured()
        command = lambda out, ffmpeg, locks, per=per: batch_command(ctx, out, ffmpeg, per, folder, locks)  # noqa: E731
        steps[per] = measure(ctx, command, measured[per], cpus)
    with LoadSampler() as load:
        interleaved(steps, ctx.runs)
    loads = load.samples

    loop = measured["loop"]
    peer = measured["peer"]
    reference = loop.outputs[-1]
    loop_wall = [r.wall for r in loop.runs]
    peer_wall = [r.wall for r in peer.runs]
    print(f"{len(files)} recordings of {audio_seconds(ctx, files) / len(files) / 60:.0f} minutes "
          f"({hours:.2f} h in all), model `{MODEL}`, {total} processors, {ctx.runs} interleaved rounds, "
          "the order turned by one each round; median (min-max); ratios run by run within a round. "
          "The shares are the masks worker-batch gave its runs (recorded by an `--ffmpeg` wrapper, "
          "which the loop runs through too); a run's plan is the worker's own under such a mask "
          f"(`show_plan`). The peer has {threads} engine threads on one recognizer. CPU is user + system "
          "time of the whole tree, per hour of audio.\n")
    table("command", "shares (processors)", "plan of a run", "wall s", "loop / this", "peer / this",
             "CPU s per audio hour", "words as the loop's")

    def cells(name, m, shares, plan_text, same):
        wall = [r.wall for r in m.runs]
        return (name, shares, plan_text, spread(wall), spread(ratios(loop_wall, wall)),
                spread(ratios(peer_wall, wall)), spread([r.cpu / hours for r in m.runs], 0), same)

    row(*cells("loop", loop, share_text(loop.masks), plans_text(ctx, loop.masks),
                  f"{words_off(ctx, files, reference)} words off the schedule"))
    row(*cells("peer", peer, f"1 ({total})", f"{threads} engine threads",
                  f"{words_off(ctx, files, peer.outputs[-1])} words off the schedule"))
    drawn = []
    for per in pers:
        m = measured[per]
        same = sum(1 for outputs in m.outputs if outputs == reference)
        row(*cells(f"`--per {per}`", m, share_text(m.masks), plans_text(ctx, m.masks),
                      "yes" if same == len(m.outputs) else f"no ({len(m.outputs) - same} of {len(m.outputs)} differ)"))
        drawn.append((per, [r.wall for r in m.runs]))
    fastest = min(pers, key=lambda p: median([r.wall for r in measured[p].runs]))
    print(f"\nFastest by the median wall time: `--per {fastest}`. Load average (1 min) sampled every "
          f"{LOAD_SAMPLE_SECONDS:.0f} s during the rounds: {spread(loads, 1)}.\n")
    # Shares of N processors that fit, the rest spread over them: several N
    # give the same shares, so their rounds measure one thing.
    same_shares = {}
    for per in pers:
        same_shares.setdefault(frozenset(measured[per].masks), []).append(per)
    print("The same shares, their rounds pooled:\n")
    table("--per", "shares (processors)", "wall s", "loop / this")
    for masks, group in sorted(same_shares.items(), key=lambda item: item[1][0]):
        runs = [r for per in group for r in measured[per].runs]
        loop_pairs = [l for per in group for l in loop_wall]
        row(", ".join(map(str, group)), share_text(masks), spread([r.wall for r in runs]),
               spread(ratios(loop_pairs, [r.wall for r in runs])))
    print()
    example = batch_command(ctx, "<out>", "ffmpeg", fastest, folder)
    print("Commands, each run into a fresh folder:\n")
    print(f"- worker-batch: `{shown(example, cpus)}`")
    print(f"- loop: `for f in {os.path.relpath(folder)}/*.wav; do taskset -c {cpus} "
          f"{shown([ctx.batch_worker, '--model', ctx.model(MODEL), '--ffmpeg', 'ffmpeg'], redirect='')} "
          f"\"$f\" > \"<out>/${{f##*/}}.jsonl\"; done`")
    print(f"- peer: `for f in {os.path.relpath(folder)}/*.wav; do taskset -c {cpus} "
          f"node {os.path.relpath(os.path.join(ctx.peer, 'transcribe.js'))} {os.path.relpath(ctx.model(MODEL))} "
          f"\"$f\" {threads} > \"<out>/${{f##*/}}.jsonl\"; done`\n")
    figure(ctx, "batch.png", draw_batch, drawn, loop_wall, peer_wall, total)


def draw_batch(drawn, loop_wall, peer_wall, total):
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(7, 4))
    pers = [p for p, _ in drawn]
    mid, bars = median_and_bars([w for _, w in drawn])
    ax.errorbar(pers, mid, yerr=bars, color="#4c72b0", marker="o", capsize=3, label="worker-batch --per N")
    for value, text, colour in ((loop_wall, "one worker run after another", "#555555"),
                                (peer_wall, "peer, one file after another", "#c44e52")):
        ax.axhline(median(value), color=colour, linestyle="--", linewidth=1, label=text)
    ax.axhline(median(loop_wall) / 1.5, color="#555555", linestyle=":", linewidth=1, label="loop / 1.5 (goal)")
    ax.set_xticks(pers, [str(p) for p in pers])
    ax.set_xlabel("processors a run (--per)")
    ax.set_ylabel("wall s, the whole folder")
    ax.set_ylim(0, max(max(mid), median(peer_wall), median(loop_wall)) * 1.15)
    ax.set_title(f"Twelve 5-minute recordings, heavy model, {total} processors")
    ax.legend(fontsize=8)
    return fig
