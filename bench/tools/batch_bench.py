"""The batch sections of run_benchmarks.py.

batch: folders of 5-minute recordings (12 and 48) on the heavy model, through
worker-batch at each --per and without one, against a plain loop of one worker
run after another on the whole machine, the Node peer one file after another,
and the limit: what the cheapest plan, one 1 x 1 run on one processor, costs
for the folder, spread over every processor. Interleaved rounds.

batch-clips: 500 two-second clips, where start-up and worker-batch's own cost
per input outweigh decoding: worker-batch against the loop and against GNU
parallel running the same worker runs on the same shares directly.

side-by-side: what 1 x 1 runs on disjoint processors cost each other: one
alone, then 2, 4, 8 and all at once.

batch-memory: a run's peak resident set against the size of its model's files,
on each bench model and plan, from which a planner can tell how many runs the
memory holds.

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
from statistics import median

from figures import figure, median_and_bars, pyplot
from measuring import (all_cpus, differences, expected_words, folder_bytes, interleaved, peer_threads, plan,
                       processor_count, shown, timed)
from tables import ratios, row, spread, table

MODEL = "heavy"
# Start-up, not decoding, is what the clips measure, so the light model.
CLIPS_MODEL = "plain"
# The commands measured by default: every share, no --per, the peer.
DEFAULT_COMMANDS = [*range(1, 16), "default", "peer"]
# The folders of the batch section, by their number of recordings.
FOLDERS = {"12": "batch", "48": "batch48"}
# Runs at once in the side-by-side section (capped at the processors).
SIDE_BY_SIDE = (1, 2, 4, 8, 15)
# The plans the memory section measures, by the processors of their mask.
MEMORY_MASKS = (1, 5, 15)
# The load average is sampled this often while a series runs.
LOAD_SAMPLE_SECONDS = 5.0
# Goals the figures are read against.
GOAL_LOOP, MOONSHOT_LOOP, GOAL_LIMIT = 1.5, 2.0, 1.25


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

PEER_SCRIPT = 'set -euo pipefail; script=$1 model=$2 threads=$3 out=$4; shift 4\n' \
              'for f; do node "$script" "$model" "$f" "$threads" > "$out/${f##*/}.jsonl"; done'

# The same worker runs as worker-batch's, straight from GNU parallel: job
# slot N runs on the Nth share of $MASKS, as a claimed share would.
TWIN_SCRIPT = 'masks=($MASKS); exec taskset -c "${masks[$1 - 1]}" "$WORKER" --model "$MODEL" ' \
              '--ffmpeg "$FFMPEG" "$2" > "$OUT/${2##*/}.jsonl"'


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


def peer_loop_command(ctx, out, threads, files):
    return ["bash", "-c", PEER_SCRIPT, "peer", os.path.join(ctx.peer, "transcribe.js"), ctx.model(MODEL),
            str(threads), out, *files]


def alone_command(ctx, out, ffmpeg, media):
    return ["bash", "-c", LOOP_SCRIPT, "alone", ctx.batch_worker, ctx.model(MODEL), out, ffmpeg, media]


def twin_command(ctx, model, out, ffmpeg, masks, listing):
    """GNU parallel over the NUL-separated list, one job a share."""
    return ["env", f"MASKS={' '.join(masks)}", f"WORKER={ctx.batch_worker}", f"MODEL={ctx.model(model)}",
            f"FFMPEG={ffmpeg}", f"OUT={out}", "parallel", "--will-cite", "--quote", "--null", "--jobs",
            str(len(masks)), "--arg-file", listing, "bash", "-c", TWIN_SCRIPT, "twin", "{%}", "{}"]


def shares_of(per, total):
    """The shares worker-batch's README describes: as many of per processors
    as fit, the rest one each over them; fewer processors than per make one."""
    count = max(1, total // per)
    sizes = [total // count + (1 if i < total % count else 0) for i in range(count)]
    masks, first = [], 0
    for size in sizes:
        masks.append(f"{first}-{first + size - 1}" if size > 1 else str(first))
        first += size
    return masks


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


def section_batch(ctx):
    print("## Folders: worker-batch at each share against one run after another and the limit\n")
    for name, folder, _ in ctx.batch_builds:
        if not os.access(os.path.join(folder, "worker-batch"), os.X_OK):
            sys.exit(f"worker-batch is missing in {folder}: run scripts/setup")
    for key in ctx.batch_folders:
        folder_series(ctx, FOLDERS[key])


def folder_series(ctx, folder_name):
    files = recordings(ctx, folder_name)
    folder = os.path.dirname(files[0])
    hours = audio_seconds(files) / 3600
    cpus = all_cpus()
    total = processor_count()
    threads = peer_threads(plan(ctx, cpus))
    commands = DEFAULT_COMMANDS if ctx.batch_per is None else ctx.batch_per
    pers = [p for p in commands if p == "default" or (isinstance(p, int) and p <= total)]
    loop, peer, alone = Measured("loop"), Measured("peer"), Measured("alone")
    # The cheapest plan's cost: a 1 x 1 run of one recording on one
    # processor, a different recording each round.
    last = str(total - 1)
    steps = {
        "loop": measure(ctx, lambda out, ffmpeg, _: loop_command(ctx, MODEL, out, ffmpeg, files), loop, cpus),
        "alone": measure(ctx, lambda out, ffmpeg, _: alone_command(ctx, out, ffmpeg,
                                                                   files[len(alone.runs) % len(files)]), alone, last),
    }
    if "peer" in commands:
        steps["peer"] = measure(ctx, lambda out, _ffmpeg, _: peer_loop_command(ctx, out, threads, files), peer, cpus)
    measured = add_batch_steps(ctx, steps, pers, MODEL, folder, cpus)
    with LoadSampler() as load:
        interleaved(steps, ctx.runs)

    print(f"### {len(files)} recordings of 5 minutes\n")
    reference = loop.outputs[-1]
    loop_wall = loop.walls()
    alone_cpu = median([r.cpu for r in alone.runs])
    limit = alone_cpu * len(files) / total
    print(f"`{os.path.relpath(folder)}`: {len(files)} recordings ({hours:.2f} h in all), model `{MODEL}`, "
          f"{total} processors, {ctx.runs} interleaved rounds, the order turned by one each round; median "
          "(min-max); ratios run by run within a round. The shares are the masks worker-batch gave its runs "
          "(recorded by an `--ffmpeg` wrapper, which the loop runs through too); a run's plan is the worker's "
          f"own under such a mask (`show_plan`). The peer has {threads} engine threads on one recognizer. "
          "CPU is user + system time of the whole tree, per hour of audio. Peak a run: the largest resident "
          "set of one process; at once: the resident sets of the whole tree summed, sampled every 0.5 s. "
          f"worker-batch: {builds_text(ctx)}.\n")
    print(f"The limit: one 1 x 1 run of one recording alone on processor {last} took "
          f"{spread([r.cpu for r in alone.runs])} CPU s ({spread(alone.walls())} s wall), so the cheapest "
          f"plan costs {alone_cpu * len(files):.0f} CPU s for the folder "
          f"({alone_cpu * len(files) / hours:.0f} per audio hour), {limit:.1f} s over {total} processors.\n")
    table("command", "shares (processors)", "plan of a run", "wall s", "loop / this", "this / limit",
          "CPU s per audio hour", "peak MiB a run", "peak MiB at once", "words as the loop's")

    def cells(m, shares, plan_text, same):
        wall = m.walls()
        return (m.name, shares, plan_text, spread(wall), spread(ratios(loop_wall, wall)),
                spread([w / limit for w in wall]), spread([r.cpu / hours for r in m.runs], 0),
                spread([mib(r.peak_kb) for r in m.runs], 0), spread([mib(r.tree_peak_kb) for r in m.runs], 0), same)

    row(*cells(loop, share_text(loop.masks), plans_text(ctx, loop.masks),
               f"{words_off(ctx, files, reference)} words off the schedule"))
    if peer.runs:
        row(*cells(peer, f"1 ({total})", f"{threads} engine threads",
                   f"{words_off(ctx, files, peer.outputs[-1])} words off the schedule"))
    for m in measured.values():
        row(*cells(m, share_text(m.masks), plans_text(ctx, m.masks), same_as(m, reference)))
    fastest = min(measured.values(), key=lambda m: median(m.walls()))
    print(f"\nFastest by the median wall time: {fastest.name}, {median(loop_wall) / median(fastest.walls()):.2f} x "
          f"the loop, {median(fastest.walls()) / limit:.2f} x the limit (goals: {GOAL_LOOP} x the loop, "
          f"{MOONSHOT_LOOP} as a moonshot; within {GOAL_LIMIT} x the limit). During the rounds: "
          f"{load.text(own_cpu(loop, peer, alone, *measured.values()))}.\n")
    # Several --per give the same shares, so their rounds measure one thing.
    same_shares = {}
    for (build, per), m in measured.items():
        same_shares.setdefault((build, tuple(share_sizes(m.masks))), []).append((per, m))
    print("The same shares, their rounds pooled:\n")
    table("build", "--per", "shares (processors)", "wall s", "loop / this", "this / limit")
    for (build, _), group in same_shares.items():
        runs = [w for _, m in group for w in m.walls()]
        loop_pairs = [w for _ in group for w in loop_wall]
        row(build, ", ".join(str(p) for p, _ in group), share_text(group[0][1].masks), spread(runs),
            spread(ratios(loop_pairs, runs)), spread([w / limit for w in runs]))
    print()
    program = os.path.join(ctx.batch_builds[0][1], "worker-batch")
    print("Commands, each run into a fresh folder:\n")
    print(f"- worker-batch: `{shown(batch_command(program, ctx.model(MODEL), '<out>', 'ffmpeg', 1, folder), cpus)}`")
    print(f"- loop: `for f in {os.path.relpath(folder)}/*.wav; do taskset -c {cpus} "
          f"{shown([ctx.batch_worker, '--model', ctx.model(MODEL), '--ffmpeg', 'ffmpeg'], redirect='')} "
          f"\"$f\" > \"<out>/${{f##*/}}.jsonl\"; done`")
    print(f"- alone: `taskset -c {last} "
          f"{shown([ctx.batch_worker, '--model', ctx.model(MODEL), '--ffmpeg', 'ffmpeg', files[0]])}`")
    if peer.runs:
        print(f"- peer: `for f in {os.path.relpath(folder)}/*.wav; do taskset -c {cpus} "
              f"node {os.path.relpath(os.path.join(ctx.peer, 'transcribe.js'))} {os.path.relpath(ctx.model(MODEL))} "
              f"\"$f\" {threads} > \"<out>/${{f##*/}}.jsonl\"; done`")
    print()
    drawn = [(build, [(per, m.walls()) for (b, per), m in measured.items() if b == build and per != "default"])
             for build, _, _ in ctx.batch_builds]
    name = "batch.png" if folder_name == "batch" else f"{folder_name}.png"
    figure(ctx, name, draw_batch, drawn, loop_wall, peer.walls(), limit, len(files), total)


def draw_batch(drawn, loop_wall, peer_wall, limit, count, total):
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(7, 4.2))
    colours = ("#4c72b0", "#dd8452", "#55a868")
    tops = [median(loop_wall), limit * GOAL_LIMIT]
    pers = set()
    for (build, series), colour in zip(drawn, colours):
        if not series:
            continue
        xs = [p for p, _ in series]
        mid, bars = median_and_bars([w for _, w in series])
        ax.errorbar(xs, mid, yerr=bars, color=colour, marker="o", capsize=3, label=f"worker-batch --per N ({build})")
        tops += mid
        pers.update(xs)
    lines = [(median(loop_wall), "one worker run after another", "#555555", "--"),
             (median(loop_wall) / GOAL_LOOP, f"loop / {GOAL_LOOP} (goal)", "#555555", ":"),
             (limit, "the limit: 1 x 1 alone x files / processors", "#2ca02c", "--"),
             (limit * GOAL_LIMIT, f"limit x {GOAL_LIMIT} (goal)", "#2ca02c", ":")]
    if peer_wall:
        lines.append((median(peer_wall), "peer, one file after another", "#c44e52", "--"))
        tops.append(median(peer_wall))
    for value, text, colour, style in lines:
        ax.axhline(value, color=colour, linestyle=style, linewidth=1, label=text)
    ax.set_xticks(sorted(pers), [str(p) for p in sorted(pers)])
    ax.set_xlabel("processors a run (--per)")
    ax.set_ylabel("wall s, the whole folder")
    ax.set_ylim(0, max(tops) * 1.15)
    ax.set_title(f"{count} 5-minute recordings, heavy model, {total} processors")
    ax.legend(fontsize=7)
    return fig


def section_batch_clips(ctx):
    print("## Short clips: worker-batch's own cost per input\n")
    files = recordings(ctx, "clips")
    folder = os.path.dirname(files[0])
    cpus = all_cpus()
    total = processor_count()
    pers = [p for p in ctx.clips_per if p == "default" or (isinstance(p, int) and p <= total)]
    loop = Measured("loop")
    listing = os.path.join(ctx.out, "clips.list")
    with open(listing, "wb") as f:
        f.write(b"".join(os.fsencode(name) + b"\0" for name in files))
    steps = {"loop": measure(ctx, lambda out, ffmpeg, _: loop_command(ctx, CLIPS_MODEL, out, ffmpeg, files), loop,
                             cpus)}
    twins = {}
    for per in ctx.clips_twins:
        masks = shares_of(per, total)
        m = twins[len(masks), processors_in(masks[0])] = Measured(f"GNU parallel, {len(masks)} jobs on shares of {per}")
        steps[("twin", per)] = measure(
            ctx, lambda out, ffmpeg, _, masks=masks: twin_command(ctx, CLIPS_MODEL, out, ffmpeg, masks, listing), m,
            cpus)
    measured = add_batch_steps(ctx, steps, pers, CLIPS_MODEL, folder, cpus)
    with LoadSampler() as load:
        interleaved(steps, ctx.runs)

    count = len(files)
    reference = loop.outputs[-1]
    loop_wall = loop.walls()
    print(f"`{os.path.relpath(folder)}`: {count} clips of {audio_seconds(files) / count:.0f} s, model "
          f"`{CLIPS_MODEL}`, {total} processors, {ctx.runs} interleaved rounds; median (min-max). Own cost: "
          "worker-batch's wall (and CPU) time less that of GNU parallel running the same worker runs on the "
          "same shares directly (`parallel --jobs <shares>`, job slot N on share N under `taskset`), round "
          f"by round, per input. worker-batch: {builds_text(ctx)}.\n")
    table("command", "shares (processors)", "wall s", "loop / this", "CPU s", "own cost, ms wall an input",
          "own cost, ms CPU an input", "words as the loop's")
    row(loop.name, share_text(loop.masks), spread(loop_wall), "1.00", spread([r.cpu for r in loop.runs], 1), "", "",
        f"{words_off(ctx, files, reference)} words off the schedule")
    for m in twins.values():
        row(m.name, share_text(m.masks), spread(m.walls()), spread(ratios(loop_wall, m.walls())),
            spread([r.cpu for r in m.runs], 1), "", "", same_as(m, reference))
    for m in measured.values():
        twin = twins.get((len(m.masks), max(share_sizes(m.masks), default=0)))
        wall_cost = cpu_cost = ""
        if twin:
            wall_cost = spread([(a.wall - b.wall) * 1000 / count for a, b in zip(m.runs, twin.runs)], 1)
            cpu_cost = spread([(a.cpu - b.cpu) * 1000 / count for a, b in zip(m.runs, twin.runs)], 1)
        row(m.name, share_text(m.masks), spread(m.walls()), spread(ratios(loop_wall, m.walls())),
            spread([r.cpu for r in m.runs], 1), wall_cost, cpu_cost, same_as(m, reference))
    print("\nGoals: own cost under 20 ms an input, at least 5 x the loop. During the rounds: "
          f"{load.text(own_cpu(loop, *twins.values(), *measured.values()))}.\n")
    twin = twin_command(ctx, CLIPS_MODEL, "<out>", "ffmpeg", shares_of(1, total), "<list>")
    print(f"GNU parallel's command: `{shown(twin, redirect='')}`\n")


def busy_seconds():
    """The machine's busy and stolen processor seconds so far (/proc/stat)."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    ticks = os.sysconf("SC_CLK_TCK")
    user, nice, system, _idle, _iowait, irq, softirq, steal = fields[:8]
    return (user + nice + system + irq + softirq) / ticks, steal / ticks


def together(commands):
    """Starts every (command, processors) at once; their Runs, and the
    processors that other work and the host kept busy meanwhile, on
    average: (others, stolen)."""
    runs = [None] * len(commands)
    start = threading.Barrier(len(commands))

    def one(i, command, cpus):
        start.wait()
        runs[i] = timed(command, cpus)

    threads = [threading.Thread(target=one, args=(i, *c)) for i, c in enumerate(commands)]
    busy, stolen = busy_seconds()
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - began
    busy_after, stolen_after = busy_seconds()
    others = (busy_after - busy - sum(r.cpu for r in runs)) / wall
    return runs, max(0.0, others), (stolen_after - stolen) / wall


def section_side_by_side(ctx):
    print("## What side-by-side runs cost each other\n")
    total = processor_count()
    media = recordings(ctx, "batch")[0]
    counts = sorted({min(k, total) for k in SIDE_BY_SIDE})
    command = [ctx.batch_worker, "--model", ctx.model(MODEL), "--ffmpeg", "ffmpeg", media]
    results = {k: [] for k in counts}

    def step(k):
        return lambda: results[k].append(together([(command, str(cpu)) for cpu in range(k)]))

    with LoadSampler() as load:
        interleaved({k: step(k) for k in counts}, ctx.runs)
    alone = [r.wall for rounds, _, _ in results[counts[0]] for r in rounds]
    print(f"One 1 x 1 run of `{os.path.relpath(media)}` (5 minutes, model `{MODEL}`) on each of processors 0 to "
          f"k - 1 at once, k = {', '.join(map(str, counts))}, {ctx.runs} interleaved rounds. Per-run wall time, "
          "median (min-max) over all runs of all rounds, and against the median of one run alone; beside it, the "
          "processors that the rest of the machine's work kept busy meanwhile (from `/proc/stat`, less these "
          "runs' own CPU time), and those the host took (steal). During the "
          f"rounds: {load.text()}.\n")
    table("runs at once", "per-run wall s", "slowest run of a round, s", "per-run CPU s", "median / alone",
          "processors busy with other work", "processors stolen by the host")
    drawn = []
    for k in counts:
        walls = [r.wall for rounds, _, _ in results[k] for r in rounds]
        slowest = [max(r.wall for r in rounds) for rounds, _, _ in results[k]]
        row(str(k), spread(walls), spread(slowest), spread([r.cpu for rounds, _, _ in results[k] for r in rounds]),
            f"{median(walls) / median(alone):.2f}", spread([o for _, o, _ in results[k]], 1),
            spread([s for _, _, s in results[k]], 1))
        drawn.append((k, walls, slowest))
    print(f"\nCommand: `taskset -c <k> {shown(command)}`, k runs at once.\n")
    figure(ctx, "side-by-side.png", draw_side_by_side, drawn, total)


def draw_side_by_side(drawn, total):
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(6.5, 4))
    ks = [k for k, _, _ in drawn]
    mid, bars = median_and_bars([w for _, w, _ in drawn])
    ax.errorbar(ks, mid, yerr=bars, color="#4c72b0", marker="o", capsize=3, label="per-run wall, median (min-max)")
    ax.plot(ks, [median(s) for _, _, s in drawn], color="#c44e52", marker="s", linestyle="--",
            label="slowest run of a round, median")
    ax.axhline(mid[0], color="#555555", linestyle=":", linewidth=1, label="one run alone")
    ax.set_xticks(ks, [str(k) for k in ks])
    ax.set_xlabel(f"1 x 1 runs at once, each on its own processor (of {total})")
    ax.set_ylabel("wall s, one 5-minute recording")
    ax.set_ylim(0, max(max(w) for _, w, _ in drawn) * 1.1)
    ax.set_title("Side-by-side runs on disjoint processors, heavy model")
    ax.legend(fontsize=8)
    return fig


def model_bytes(ctx, name):
    return folder_bytes(ctx.model(name))


def section_batch_memory(ctx):
    print("## A run's memory against its model's size\n")
    total = processor_count()
    models = [m for m in ("plain", "heavy", "deep") if os.path.exists(os.path.join(ctx.model(m), "tokens.txt"))]
    masks = [f"0-{n - 1}" if n > 1 else "0" for n in MEMORY_MASKS if n <= total]
    recording = "minutes3"
    peaks = {}
    with LoadSampler() as load:
        for model in models:
            for mask in masks:
                command = ctx.worker_command(model, recording, worker=ctx.batch_worker)
                peaks[model, mask] = [timed(command, mask) for _ in range(max(1, ctx.runs if model != "deep" else 1))]
    print(f"The worker (`{os.path.relpath(ctx.batch_worker)}`) on `{recording}` (3 minutes, six 30 s windows) "
          "under each mask, peak resident set from `os.wait4` (the worker, or ffmpeg if larger); the model's size "
          f"is its folder's files. {ctx.runs} runs each (the deep model once). During the runs: {load.text()}.\n")
    table("model", "files MiB", "mask", "plan", "peak MiB", "peak / files", "wall s")
    sizes = {m: model_bytes(ctx, m) / 2**20 for m in models}
    for (model, mask), runs in peaks.items():
        shape = plan(ctx, mask)
        peak = median([mib(r.peak_kb) for r in runs])
        row(f"`{model}`", f"{sizes[model]:.1f}", mask, f"{shape['workers']:.0f} x {shape['engine_threads']:.0f}",
            f"{peak:.0f}", f"{peak / sizes[model]:.2f}", spread([r.wall for r in runs], 1))
    print()
    # peak = base + slope x files, fitted per plan by least squares.
    print("Fitted per plan, peak MiB = base + slope x files MiB (least squares over the models):\n")
    table("mask", "base MiB", "slope", "largest miss MiB")
    for mask in masks:
        xs = [sizes[m] for m in models]
        ys = [median([mib(r.peak_kb) for r in peaks[m, mask]]) for m in models]
        mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
        var = sum((x - mx) ** 2 for x in xs)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / var if var else 0.0
        base = my - slope * mx
        miss = max(abs(base + slope * x - y) for x, y in zip(xs, ys))
        row(mask, f"{base:.0f}", f"{slope:.2f}", f"{miss:.0f}")
    print()
