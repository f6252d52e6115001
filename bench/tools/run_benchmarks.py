#!/usr/bin/python3
"""Runs the benchmarks of bench/README.md and prints their figures as
Markdown, each with the command that reproduces it.

    run_benchmarks.py --build DIR --data DIR --peer DIR [--runs N] [--long-runs N]
                      [--baseline OTHER_BUILD_DIR] [--models M,...] [--recording NAME]
                      [--figures DIR] [--batch-bin DIR] [--batch-per LIST] [SECTION...]

SECTION is any of micro, own-cost, scaling, peer, memory (default: all), and
on request: baseline, this build's worker and micro benchmarks against those
of another build-bench folder (an older commit), run by run, on --models
(default plain,heavy) and --recording (default hour); threads, how many of
the worker's threads are busy under its plan; ffmpeg-threads, FLAC with
ffmpeg's own frame threads and behind a wrapper that asks for one; batch, a folder
through worker-batch at each --per (--batch-per, e.g. 3-15 or 4,5,6) against one
worker run after another and the peer one file after another (bench/tools/batch_bench.py),
with worker-batch and its worker from --batch-bin (default: this checkout's dist/bin).
With --baseline, own-cost also runs the other build's worker in each round.
Whole-process figures come from os.wait4 (the usage of the process and of the
children it reaped); runs of the commands that are compared are interleaved,
and ratios are taken run by run, then the median. With --figures, own-cost,
scaling and memory also draw their figures there as PNG files.
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile
import threading
import time
from statistics import median

SECTIONS = ("micro", "own-cost", "scaling", "peer", "memory")
EXTRA_SECTIONS = ("baseline", "threads", "ffmpeg-threads", "batch")
# Token times of the worker and the peer sit on the model's 40 ms grid from
# each window's or chunk's start, so they may differ from the schedule by that.
TIME_TOLERANCE_SECONDS = 0.045
# The worker's read size (kSampleReadBytes in src/core/audio/stream_audio.h).
READ_BYTES = 65536
# The containers of the hour recording (bench/CMakeLists.txt).
CONTAINERS = ("wav", "flac", "m4a")
# A GROUP for decode_from_memory larger than any recording's window count:
# all windows in one group.
ONE_GROUP = "100000"


class Run:
    def __init__(self, wall, user, system, peak_kb, faults, output):
        self.wall, self.user, self.system, self.peak_kb, self.faults = wall, user, system, peak_kb, faults
        self.output = output

    @property
    def cpu(self):
        return self.user + self.system


def timed(command, cpus, stdout_path=None, drain=False):
    """Runs command under taskset on cpus, its output to stdout_path (or
    nowhere); returns a Run. With drain, its output is a pipe that is read
    and dropped here, READ_BYTES at a time, as the worker reads ffmpeg's."""
    with open(stdout_path or os.devnull, "wb") as out:
        start = time.monotonic()
        process = subprocess.Popen(["taskset", "-c", cpus, *command], stdout=subprocess.PIPE if drain else out,
                                   stderr=subprocess.PIPE)
        errors = []
        collector = threading.Thread(target=lambda: errors.append(process.stderr.read()))
        collector.start()
        if drain:
            while os.read(process.stdout.fileno(), READ_BYTES):
                pass
            process.stdout.close()
        collector.join()
        process.stderr.close()
        # taskset replaces itself with the command, so this is the command's
        # usage, with the largest peak of it and the children it reaped.
        _, wait_status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - start
        process.returncode = os.waitstatus_to_exitcode(wait_status)
    if process.returncode != 0:
        sys.exit(f"failed ({process.returncode}): {shown(command, cpus)}\n{errors[0].decode(errors='replace')}")
    output = open(stdout_path, encoding="utf-8").read() if stdout_path else ""
    return Run(wall, usage.ru_utime, usage.ru_stime, usage.ru_maxrss, usage.ru_minflt, output)


def shown(command, cpus=None, redirect=" > /dev/null"):
    """The command as typed from the current folder (the project's root)."""
    here = os.getcwd() + os.sep
    parts = [os.path.relpath(p) if p.startswith(here) else p for p in command]
    prefix = f"taskset -c {cpus} " if cpus is not None else ""
    return prefix + " ".join(shlex.quote(part) for part in parts) + redirect


def table(*headers):
    """Prints the head of a Markdown table: the column names and the rule."""
    row(*headers)
    print("|" + "---|" * len(headers))


def row(*cells):
    """Prints one Markdown table row; an empty cell is a single space."""
    print("|" + "|".join(f" {cell} " if cell else " " for cell in cells) + "|")


def spread(values, digits=2):
    """median (min-max) of a list."""
    fmt = f"{{:.{digits}f}}"
    if len(values) == 1:
        return fmt.format(values[0])
    return f"{fmt.format(median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})"


def interleaved(steps, rounds):
    """Runs every step once a round, the order turned by one each round so
    that none always runs first; returns each step's results in round order."""
    names = list(steps)
    results = {name: [] for name in names}
    for r in range(rounds):
        turn = r % len(names)
        for name in names[turn:] + names[:turn]:
            results[name].append(steps[name]())
    return results


def pyplot():
    """matplotlib's pyplot on the file-only backend (Debian's python3-matplotlib)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plt.rcParams.update({"font.size": 10, "axes.grid": True, "grid.alpha": 0.3, "figure.dpi": 110})
    return plt


def median_and_bars(series):
    """For lists of values: their medians and the error bars from each
    median to the list's min and max, as matplotlib's yerr takes them."""
    mids = [median(values) for values in series]
    return mids, [[m - min(v) for m, v in zip(mids, series)], [max(v) - m for m, v in zip(mids, series)]]


def figure(ctx, name, draw, *args):
    """Prints the image link of figure `name` and has draw(*args) return it
    once every section has run. A child's peak resident set counts the pages
    this process has when it forks the child, so matplotlib (tens of MiB) is
    loaded only after the last command is measured."""
    if not ctx.figures:
        return
    path = os.path.join(ctx.figures, name)
    print(f"![{name}]({os.path.relpath(path, ctx.figures_base)})\n")
    ctx.pending_figures.append((path, draw, args))


def draw_figures(ctx):
    for path, draw, args in ctx.pending_figures:
        fig = draw(*args)
        fig.savefig(path, bbox_inches="tight")
        pyplot().close(fig)


def processor_count():
    return len(os.sched_getaffinity(0))


def all_cpus():
    return f"0-{processor_count() - 1}"


def plan(ctx, cpus):
    text = subprocess.run(["taskset", "-c", cpus, ctx.show_plan], capture_output=True, text=True,
                          check=True).stdout
    return json.loads(text)


def words_of(jsonl):
    """(text, start) of every word of every transcript line."""
    words = []
    for line in jsonl.splitlines():
        words += [(w["text"], w["start"]) for w in json.loads(line).get("words", [])]
    return words


def expected_words(path):
    with open(path, encoding="utf-8") as f:
        expected = json.load(f)
    return [(t.strip(), s) for t, s in zip(expected["tokens"], expected["timestamps"])]


def differences(found, truth):
    """How many words of `found` and of `truth` do not pair up, in order."""
    i = j = misses = 0
    while i < len(found) and j < len(truth):
        (ft, fs), (tt, ts) = found[i], truth[j]
        if ft == tt and abs(fs - ts) <= TIME_TOLERANCE_SECONDS:
            i, j = i + 1, j + 1
        elif fs <= ts:
            i, misses = i + 1, misses + 1
        else:
            j, misses = j + 1, misses + 1
    return misses + (len(found) - i) + (len(truth) - j)


class Context:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.data = os.path.abspath(args.data)
        self.peer = os.path.abspath(args.peer)
        self.runs = args.runs
        self.long_runs = args.long_runs
        self.baseline = os.path.abspath(args.baseline) if args.baseline else None
        self.baseline_worker = os.path.join(self.baseline, "src", "worker", "worker") if self.baseline else None
        self.models = args.models.split(",")
        self.baseline_recording = args.recording
        self.figures = os.path.abspath(args.figures) if args.figures else None
        # Image links are printed relative to the folder above the figures
        # (bench/ for bench/figures), where the README is.
        self.figures_base = os.path.dirname(self.figures) if self.figures else None
        if self.figures:
            os.makedirs(self.figures, exist_ok=True)
        self.pending_figures = []
        self.worker = os.path.join(self.build, "src", "worker", "worker")
        self.show_plan = os.path.join(self.build, "bench", "show_plan")
        self.decode = os.path.join(self.build, "bench", "decode_from_memory")
        self.micro = os.path.join(self.build, "bench", "micro_bench")
        self.samples = os.path.join(self.data, "hour.s16le")  # the samples ffmpeg makes of hour.wav
        self.cat_ffmpeg = os.path.join(self.data, "cat-ffmpeg")  # writes them, whatever its arguments
        self.out = os.path.join(self.data, "out")
        # worker-batch runs the worker beside it, so the loop it is compared
        # with runs that same binary.
        self.worker_batch = os.path.join(os.path.abspath(args.batch_bin), "worker-batch")
        self.batch_worker = os.path.join(os.path.abspath(args.batch_bin), "worker")
        self.batch_per = per_list(args.batch_per) if args.batch_per else None
        os.makedirs(self.out, exist_ok=True)

    def model(self, name):
        return os.path.join(self.data, "models", name)

    def recording(self, name, container="wav"):
        return os.path.join(self.data, f"{name}.{container}")

    def hour_samples(self, container):
        """The samples ffmpeg makes of the hour in this container (FLAC is lossless)."""
        return os.path.join(self.data, "hour-m4a.s16le" if container == "m4a" else "hour.s16le")

    def worker_command(self, model, recording, ffmpeg="ffmpeg", worker=None, container="wav"):
        return [worker or self.worker, "--model", self.model(model), "--ffmpeg", ffmpeg,
                self.recording(recording, container)]

    def decode_command(self, model, *extra, samples=None):
        """The engine alone on hour.s16le (or samples); extra: BATCH and GROUP."""
        return [self.decode, self.model(model), samples or self.samples, *extra]


def decoded(ctx, command, cpus):
    """One run of decode_from_memory: the JSON line it prints."""
    return json.loads(timed(command, cpus, os.path.join(ctx.out, "decode.jsonl")).output)


MICRO_OPTIONS = ["--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"]


def micro_medians(program, extra=()):
    """Median real time in ns of each benchmark of the program."""
    with tempfile.NamedTemporaryFile("r", suffix=".json") as out:
        command = [program, *MICRO_OPTIONS, *extra, f"--benchmark_out={out.name}",
                   "--benchmark_out_format=json"]
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit(f"failed: {shown(command, redirect='')}\n{done.stderr}")
        report = json.load(out)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    return {b["run_name"]: b["real_time"] * scale[b["time_unit"]] for b in report["benchmarks"]
            if b.get("aggregate_name") == "median"}


def section_micro(ctx):
    print("## Microbenchmarks\n")
    medians = micro_medians(ctx.micro)
    print(f"`{shown([ctx.micro, *MICRO_OPTIONS], redirect='')}`\n")
    ns = medians.__getitem__
    hour_bytes = 3600 * 16000 * 2
    reads_per_hour = hour_bytes / READ_BYTES
    windows_per_hour = 3600 / 30  # at least this many cuts
    words_per_hour = 3600 * 2  # the bench recording's pace
    lines_per_hour = words_per_hour / 200
    read_size = f"{READ_BYTES // 1024} KiB"
    rows = [
        (f"convert one {read_size} read to floats", "BM_ConvertRead", reads_per_hour),
        (f"copy the same {read_size} (the limit)", "BM_CopyRead", reads_per_hour),
        ("quiet-point search, full buffer", "BM_FindCut", windows_per_hour),
        ("cut one hour of full reads into windows", "BM_CutOneHour", 1),
        ("form and write a 200-word line", "BM_WriteTranscriptLine", lines_per_hour),
        ("same bytes appended directly (the limit)", "BM_AppendTranscriptText", lines_per_hour),
    ]
    table("benchmark", "what", "median per call", "per hour of audio")
    for what, name, calls_per_hour in rows:
        per_call = f"{ns(name) / 1e6:.1f} ms" if ns(name) >= 1e6 else f"{ns(name) / 1e3:.1f} µs"
        row(name, what, per_call, f"{ns(name) * calls_per_hour / 1e6:.1f} ms")
    print(f"\nConversion / copy: {ns('BM_ConvertRead') / ns('BM_CopyRead'):.1f}x; "
          f"line / direct append: {ns('BM_WriteTranscriptLine') / ns('BM_AppendTranscriptText'):.1f}x. "
          f"Per hour of audio: {reads_per_hour:.0f} full reads, at least {windows_per_hour:.0f} cuts, "
          f"about {words_per_hour} words (the pace of the bench recording).\n")


def ffmpeg_alone(media):
    """ffmpeg with exactly the worker's arguments (ffmpeg_arguments in
    src/core/audio/ffmpeg_command.cpp), writing to its standard output."""
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-ss", "0.000", "-i", media, "-vn", "-ac",
            "1", "-ar", "16000", "-f", "s16le", "pipe:1"]


def section_own_cost(ctx):
    print("## Our own cost: the worker against ffmpeg alone and the engine alone\n")
    cpus = all_cpus()
    truth = expected_words(os.path.join(ctx.data, "hour.json"))
    old = "baseline" if ctx.baseline else None
    # The plain model shows our share at its largest and runs in seconds, so
    # it gets more rounds.
    found = {}
    for model, rounds in (("plain", 3 * ctx.runs), ("heavy", ctx.runs)):
        for container in CONTAINERS:
            media = ctx.recording("hour", container)
            worker = ctx.worker_command(model, "hour", container=container)
            decode = ctx.decode_command(model, "1", ONE_GROUP, samples=ctx.hour_samples(container))
            output = os.path.join(ctx.out, f"own-cost-{model}-{container}.jsonl")
            steps = {
                "worker": lambda: timed(worker, cpus, output).wall,
                "ffmpeg": lambda: timed(ffmpeg_alone(media), cpus, drain=True).wall,
                "engine": lambda: engine_seconds(decoded(ctx, decode, cpus)),
            }
            if old:
                before = ctx.worker_command(model, "hour", worker=ctx.baseline_worker, container=container)
                steps[old] = lambda: timed(before, cpus).wall
            runs = interleaved(steps, rounds)
            runs["words off"] = differences(words_of(open(output, encoding="utf-8").read()), truth)
            found[model, container] = runs
        shape = plan(ctx, cpus)
        print(f"Model `{model}`, one-hour recording, {processor_count()} processors (plan "
              f"{shape['workers']:.0f} workers x {shape['engine_threads']:.0f} engine threads), "
              f"{rounds} interleaved rounds; wall seconds and ratios run by run, median (min-max):\n")
        headers = ["container", "worker s", "ffmpeg alone s", "engine alone s", "worker / ffmpeg",
                   "worker / engine", "words off"]
        if old:
            headers += ["baseline worker s", "baseline / ffmpeg", "baseline / engine", "worker / baseline"]
        table(*headers)
        for container in CONTAINERS:
            r = found[model, container]
            cells = [container, spread(r["worker"]), spread(r["ffmpeg"]), spread(r["engine"]),
                     spread(ratios(r["worker"], r["ffmpeg"])), spread(ratios(r["worker"], r["engine"])),
                     str(r["words off"])]
            if old:
                cells += [spread(r[old]), spread(ratios(r[old], r["ffmpeg"])), spread(ratios(r[old], r["engine"])),
                          spread(ratios(r["worker"], r[old]), 3)]
            row(*cells)
        media = ctx.recording("hour", "flac")
        print("\nCommands, for the FLAC row (the others read `hour.wav` or `hour.m4a`; the engine alone "
              "reads `hour-m4a.s16le` for the AAC one, `hour.s16le` else):\n")
        print(f"- worker: `{shown(ctx.worker_command(model, 'hour', container='flac'), cpus)}`")
        print(f"- ffmpeg alone, the worker's arguments, its output a pipe that the bench reads and drops "
              f"{READ_BYTES // 1024} KiB at a time as the worker reads it: "
              f"`{shown(ffmpeg_alone(media), cpus, ' | cat > /dev/null')}` by hand")
        decode = ctx.decode_command(model, "1", ONE_GROUP)
        print(f"- engine alone, all windows as one group, load and decode timed inside: `{shown(decode, cpus)}`")
        if old:
            before = ctx.worker_command(model, "hour", worker=ctx.baseline_worker, container="flac")
            print(f"- baseline worker: `{shown(before, cpus)}`")
        print()
    figure(ctx, "own-cost.png", draw_own_cost, found, old)


def engine_seconds(line):
    """The engine's share of a decode_from_memory run: loading and decoding."""
    return line["load_seconds"] + line["decode_seconds"]


def ratios(numerators, denominators):
    return [a / b for a, b in zip(numerators, denominators)]


def draw_own_cost(found, old):
    plt = pyplot()
    from matplotlib.ticker import FixedLocator, FormatStrFormatter, NullLocator

    fig, axes = plt.subplots(1, 2, figsize=(11, 4.6))
    builds = [("worker", "this build")] + ([(old, "baseline")] if old else [])
    series = [(model, key, label) for model in ("plain", "heavy") for key, label in builds]
    width = 0.8 / len(series)
    colours = {"plain": ("#4c72b0", "#a5b8d8"), "heavy": ("#dd8452", "#eec1a8")}
    for ax, against, title, target in (
            (axes[0], "ffmpeg", "worker / ffmpeg alone", (1.3, "target, plain model, FLAC: 1.3")),
            (axes[1], "engine", "worker / engine alone (all windows in one group)", (1.05, "target, heavy model: 1.05"))):
        for i, (model, key, label) in enumerate(series):
            for j, container in enumerate(CONTAINERS):
                r = ratios(found[model, container][key], found[model, container][against])
                [mid], bars = median_and_bars([r])
                x = j + (i - (len(series) - 1) / 2) * width
                ax.bar(x, mid, width, color=colours[model][0 if key == "worker" else 1],
                       label=f"{model} model, {label}" if j == 0 else None)
                ax.errorbar(x, mid, yerr=bars, color="#333333", capsize=2, linewidth=0.8)
                ax.annotate(f"{mid:.2f}", (x, max(r)), xytext=(0, 2), textcoords="offset points",
                            ha="center", va="bottom", fontsize=7)
        value, text = target
        ax.axhline(value, color="#555555", linestyle="--", linewidth=1, label=text)
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_xticks(range(len(CONTAINERS)), ["AAC (m4a)" if c == "m4a" else c.upper() for c in CONTAINERS])
        ax.set_title(title)
        ax.set_ylabel("ratio of wall times")
        ax.grid(axis="x", visible=False)
    axes[0].set_yscale("log")
    top = max(max(ratios(r["worker"], r["ffmpeg"])) for r in found.values())
    axes[0].set_ylim(0.8, top * 1.6)
    ticks = [t for t in (1, 1.3, 2, 5, 10, 20, 50, 100, 200) if t < top * 1.6]
    axes[0].yaxis.set_major_locator(FixedLocator(ticks))
    axes[0].yaxis.set_major_formatter(FormatStrFormatter("%g"))
    axes[0].yaxis.set_minor_locator(NullLocator())
    axes[1].set_ylim(bottom=0.9)
    # The bars once, then each panel's target.
    shown_in_legend = {}
    for ax in axes:
        for handle, label in zip(*ax.get_legend_handles_labels()):
            shown_in_legend.setdefault(label, handle)
    labels = [f"{model} model, {label}" for model, _, label in series]
    labels += [text for text in shown_in_legend if text.startswith("target")]
    fig.legend([shown_in_legend[t] for t in labels], labels, loc="lower center", ncol=3, fontsize=8,
               frameon=False)
    fig.suptitle(f"Own cost on the one-hour recording, {processor_count()} processors "
                 "(median of the rounds; lines: min-max)")
    fig.tight_layout(rect=(0, 0.1, 1, 1))
    return fig


def peer_command(ctx, model, threads, recording="hour"):
    return ["node", os.path.join(ctx.peer, "transcribe.js"), ctx.model(model), ctx.recording(recording),
            str(threads)]


def peer_threads(shape):
    """The peer's engine threads under a processor set: the usable processors,
    as the worker counts them (available - 2, at least 1)."""
    return max(1, int(shape["available"]) - 2)


def section_scaling(ctx):
    print("## Scaling with processors (heavy model, one-hour recording)\n")
    total = processor_count()
    counts = [k for k in (2, 4, 8) if k < total] + [total]
    command = ctx.worker_command("heavy", "hour")
    print(f"`{shown(command, '0-<k-1>')}` against the peer (next section) with the usable processors as its "
          f"engine threads, `{shown(peer_command(ctx, 'heavy', '<k-2>'), '0-<k-1>')}`, in interleaved pairs; "
          f"{ctx.long_runs} pair(s) below 8 processors, {ctx.runs} from 8 on; median (min-max). CPU is user + "
          "system time.\n")
    table("processors", "plan (workers x engine threads)", "wall s", "CPU s", "speed-up over 2",
          "real-time factor", "peak MiB", "peer threads", "peer wall s", "peer CPU s", "peer / worker")
    base = None
    drawn = []
    for k in counts:
        cpus = f"0-{k - 1}"
        shape = plan(ctx, cpus)
        threads = peer_threads(shape)
        peer = peer_command(ctx, "heavy", threads)
        runs = interleaved({"worker": lambda: timed(command, cpus), "peer": lambda: timed(peer, cpus)},
                           ctx.runs if k >= 8 else ctx.long_runs)
        wall = [r.wall for r in runs["worker"]]
        peer_wall = [r.wall for r in runs["peer"]]
        base = base or median(wall)
        row(str(k), f"{shape['workers']:.0f} x {shape['engine_threads']:.0f}", spread(wall, 1),
            spread([r.cpu for r in runs["worker"]], 1), f"{base / median(wall):.2f}", f"{median(wall) / 3600:.4f}",
            f"{median([r.peak_kb for r in runs['worker']]) / 1024:.0f}", str(threads), spread(peer_wall, 1),
            spread([r.cpu for r in runs["peer"]], 1), spread(ratios(peer_wall, wall)))
        drawn.append((k, runs))
    print()
    figure(ctx, "scaling.png", draw_scaling, drawn)


def draw_scaling(drawn):
    plt = pyplot()
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    ks = [k for k, _ in drawn]
    for ax, value, label in ((axes[0], lambda r: r.wall, "wall s"), (axes[1], lambda r: r.cpu, "CPU s (user + system)")):
        for name, text, colour, marker, offset in (
                ("worker", "worker", "#4c72b0", "o", (-6, -12)),
                ("peer", "peer (Node.js binding, 30 s chunks)", "#c44e52", "s", (6, 4))):
            mid, bars = median_and_bars([[value(r) for r in runs[name]] for _, runs in drawn])
            ax.errorbar(ks, mid, yerr=bars, color=colour, marker=marker, capsize=3, label=text)
            for k, m in zip(ks, mid):
                ax.annotate(f"{m:.0f}", (k, m), xytext=offset, textcoords="offset points", fontsize=8, color=colour,
                            ha="right" if offset[0] < 0 else "left")
        ax.set_xscale("log", base=2)
        ax.set_xlim(ks[0] / 1.3, ks[-1] * 1.3)
        ax.set_xticks(ks, [str(k) for k in ks])
        ax.minorticks_off()
        ax.set_xlabel("processors (taskset)")
        ax.set_ylabel(label)
        ax.set_ylim(0, ax.get_ylim()[1] * 1.08)
    first = median([r.wall for r in drawn[0][1]["worker"]])
    axes[0].plot(ks, [first * ks[0] / k for k in ks], color="#999999", linestyle=":", label="worker at 2, divided evenly")
    axes[0].set_title("wall time")
    axes[1].set_title("processor time")
    axes[0].legend(fontsize=8)
    fig.suptitle("Heavy model, one-hour recording")
    return fig


def section_peer(ctx):
    print("## A peer: the engine's own Node.js binding, fixed 30 s chunks\n")
    cpus = all_cpus()
    p = plan(ctx, cpus)
    usable = peer_threads(p)
    truth = expected_words(os.path.join(ctx.data, "hour.json"))
    pairs_per_model = ctx.runs + 1
    print(f"{processor_count()} processors; worker plan {p['workers']:.0f} x {p['engine_threads']:.0f}, "
          f"peer {usable} engine threads on one recognizer; {pairs_per_model} interleaved pairs, "
          f"median (min-max). {len(truth)} words in the recording.\n")
    table("model", "worker command", "peer command", "worker wall s", "peer wall s", "peer / worker",
          "worker CPU s", "peer CPU s", "words off (worker, peer)", "same words")
    for model in ("heavy", "plain"):
        worker = ctx.worker_command(model, "hour")
        peer = peer_command(ctx, model, usable)
        pairs = []
        for _ in range(pairs_per_model):
            w = timed(worker, cpus, os.path.join(ctx.out, f"worker-{model}.jsonl"))
            n = timed(peer, cpus, os.path.join(ctx.out, f"peer-{model}.jsonl"))
            pairs.append((w, n))
        found_w, found_n = words_of(pairs[-1][0].output), words_of(pairs[-1][1].output)
        off_w, off_n = differences(found_w, truth), differences(found_n, truth)
        between = differences(found_w, found_n)
        same = "yes" if between == 0 else f"no ({between} differ)"
        row(model, f"`{shown(worker, cpus)}`", f"`{shown(peer, cpus)}`", spread([w.wall for w, _ in pairs]),
            spread([n.wall for _, n in pairs]), spread([n.wall / w.wall for w, n in pairs]),
            spread([w.cpu for w, _ in pairs], 1), spread([n.cpu for _, n in pairs], 1), f"{off_w}, {off_n}", same)
    print("\n\"Words off\": words that do not pair up, in order, with the recording's own schedule "
          f"(same text, start within {TIME_TOLERANCE_SECONDS * 1000:.0f} ms), counting both the missing and the extra.\n")

    # What waiting for each group's last window would cost a decoder that
    # began no window of the next group before: the engine alone in the
    # worker's groups, each waited for, against all windows as one group.
    grouped = ctx.decode_command("heavy")
    whole = ctx.decode_command("heavy", "1", ONE_GROUP)
    runs = interleaved({"grouped": lambda: decoded(ctx, grouped, cpus), "whole": lambda: decoded(ctx, whole, cpus)},
                       ctx.runs)
    rounds = [(a["decode_seconds"], b["decode_seconds"], a["group"]) for a, b in zip(runs["grouped"], runs["whole"])]
    print(f"Waiting for each group's last window, heavy model, engine alone, {ctx.runs} interleaved pairs "
          "(decode seconds timed inside):\n")
    table("groups", "command", "decode s")
    row(f"the worker's, {rounds[0][2]:.0f} windows", f"`{shown(grouped, cpus)}`", spread([a for a, _, _ in rounds]))
    row("all windows in one", f"`{shown(whole, cpus)}`", spread([b for _, b, _ in rounds]))
    print(f"\nGrouped / one group, run by run: {spread([a / b for a, b, _ in rounds])}.\n")


def thread_seconds(pid):
    """Each thread's user + system seconds so far, by thread id."""
    ticks = os.sysconf("SC_CLK_TCK")
    seconds = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return seconds
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            seconds[task] = (int(fields[11]) + int(fields[12])) / ticks
        except (OSError, IndexError, ValueError):
            continue
    return seconds


def threads_used(command, cpus):
    """Runs command under taskset on cpus; its wall seconds and each of its
    threads' CPU seconds, sampled every 0.2 s until it ends (a thread's last
    0.2 s may go uncounted)."""
    start = time.monotonic()
    process = subprocess.Popen(["taskset", "-c", cpus, *command], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    seen = {}
    while process.poll() is None:
        seen.update(thread_seconds(process.pid))
        time.sleep(0.2)
    if process.returncode != 0:
        sys.exit(f"failed ({process.returncode}): {shown(command, cpus)}")
    return time.monotonic() - start, sorted(seen.values(), reverse=True)


def section_threads(ctx):
    print("## Busy threads under the plan (heavy model, one-hour recording)\n")
    total = processor_count()
    print("Each thread's CPU seconds over the run's wall time, sampled from /proc every 0.2 s; a thread is "
          "busy when that share is at least a half. Beside it the peer, one stream with the usable "
          f"processors as engine threads. {ctx.runs} run(s) each, the median run by wall time.\n")
    table("processors", "plan (workers x engine threads)", "command", "wall s", "threads", "busy",
          "CPU s", "largest shares", "peer CPU s", "worker / peer CPU")
    for k in sorted({min(10, total), total}):
        cpus = f"0-{k - 1}"
        shape = plan(ctx, cpus)
        command = ctx.worker_command("heavy", "hour")
        runs = sorted((threads_used(command, cpus) for _ in range(ctx.runs)), key=lambda r: r[0])
        wall, shares = runs[len(runs) // 2]
        peer = [timed(peer_command(ctx, "heavy", peer_threads(shape)), cpus) for _ in range(ctx.runs)]
        cpu = sum(shares)
        row(str(k), f"{shape['workers']:.0f} x {shape['engine_threads']:.0f}", f"`{shown(command, cpus)}`",
            f"{wall:.1f}", str(len(shares)), str(sum(1 for t in shares if t / wall >= 0.5)), f"{cpu:.1f}",
            " ".join(f"{t / wall:.2f}" for t in shares[:8]), spread([r.cpu for r in peer], 1),
            f"{cpu / median([r.cpu for r in peer]):.2f}")
    print()


def one_thread_ffmpeg(ctx):
    """The wrapper that puts -threads 1 before ffmpeg's arguments (bench/CMakeLists.txt)."""
    return os.path.join(ctx.data, "ffmpeg-one-thread")


def section_ffmpeg_threads(ctx):
    print("## FLAC with ffmpeg's frame threads and with one thread\n")
    cpus = all_cpus()
    media = ctx.recording("hour", "flac")
    wrapper = one_thread_ffmpeg(ctx)
    alone = ffmpeg_alone(media)
    print(f"{processor_count()} processors, one-hour FLAC recording, interleaved rounds; median (min-max). "
          f"`{os.path.relpath(wrapper)}` runs `ffmpeg -threads 1 \"$@\"`, so the one thread applies to "
          "decoding the input. ffmpeg alone's output is drained as the worker reads it.\n")
    table("model", "rounds", "worker s", "worker, one-thread ffmpeg s", "ffmpeg alone s",
          "ffmpeg alone, one thread s", "worker CPU s, default, one thread", "ffmpeg CPU s, default, one thread",
          "one-thread worker / ffmpeg alone")
    for model, rounds in (("plain", 3 * ctx.runs), ("heavy", ctx.runs)):
        steps = {
            "worker": lambda: timed(ctx.worker_command(model, "hour", container="flac"), cpus),
            "wrapped": lambda: timed(ctx.worker_command(model, "hour", ffmpeg=wrapper, container="flac"), cpus),
            "ffmpeg": lambda: timed(alone, cpus, drain=True),
            "one": lambda: timed([alone[0], "-threads", "1", *alone[1:]], cpus, drain=True),
        }
        r = interleaved(steps, rounds)
        walls = {name: [run.wall for run in runs] for name, runs in r.items()}
        cpu = {name: spread([run.cpu for run in runs], 1) for name, runs in r.items()}
        row(model, str(rounds), spread(walls["worker"]), spread(walls["wrapped"]), spread(walls["ffmpeg"]),
            spread(walls["one"]), f"{cpu['worker']}, {cpu['wrapped']}", f"{cpu['ffmpeg']}, {cpu['one']}",
            spread(ratios(walls["wrapped"], walls["ffmpeg"])))
    print(f"\nCommands: `{shown(ctx.worker_command('plain', 'hour', ffmpeg=wrapper, container='flac'), cpus)}`; "
          f"`{shown(alone, cpus, ' | cat > /dev/null')}` by hand.\n")


def section_memory(ctx):
    """The worker's peak on bench recordings with all processors. The same
    question on the tests' long-input recordings, one processor by default:
    tests/faults/memory_bench.py. Kept apart: that one needs no bench build."""
    print("## Peak memory against input length (plain model)\n")
    cpus = all_cpus()
    print(f"{processor_count()} processors, {ctx.runs} run(s) each; peak resident set of the worker "
          "(the largest of it and its ffmpeg child), median (min-max):\n")
    table("recording", "command", "peak MiB", "wall s")
    drawn = []
    for name, label, hours in (("minutes3", "3 minutes", 0.05), ("hour", "1 hour", 1), ("hours3", "3 hours", 3)):
        command = ctx.worker_command("plain", name)
        runs = [timed(command, cpus) for _ in range(ctx.runs)]
        peaks = [r.peak_kb / 1024 for r in runs]
        row(label, f"`{shown(command, cpus)}`", spread(peaks, 1), spread([r.wall for r in runs]))
        drawn.append((hours, label, peaks))
    print()
    figure(ctx, "memory.png", draw_memory, drawn)


def draw_memory(drawn):
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(6, 3.8))
    hours = [h for h, _, _ in drawn]
    mid, bars = median_and_bars([p for _, _, p in drawn])
    ax.errorbar(hours, mid, yerr=bars, color="#4c72b0", marker="o", capsize=3, label="worker, plain model")
    for h, m in zip(hours, mid):
        ax.annotate(f"{m:.0f} MiB", (h, m), xytext=(0, 8), textcoords="offset points", ha="center", fontsize=8)
    ax.set_xticks(hours, [label for _, label, _ in drawn])
    ax.set_xlim(-0.3, hours[-1] + 0.3)
    ax.set_xlabel("recording length")
    ax.set_ylabel("peak resident set, MiB")
    ax.set_ylim(0, max(max(p) for _, _, p in drawn) * 1.3)
    ax.set_title(f"Peak memory against input length, {processor_count()} processors")
    ax.legend(fontsize=8, loc="lower right")
    return fig


def section_baseline(ctx):
    if not ctx.baseline:
        sys.exit("the baseline section needs --baseline OTHER_BUILD_DIR")
    print(f"## This build against `{shown([ctx.baseline], redirect='')}`\n")
    old_micro = os.path.join(ctx.baseline, "bench", "micro_bench")
    cpus = all_cpus()
    recording = ctx.baseline_recording
    print(f"{processor_count()} processors, recording `{recording}`, {3 * ctx.runs} interleaved pairs, each "
          "pair's order the other way round from the last; median (min-max); ratios new / old pair by pair:\n")
    table("model", "new command", "wall s new, old", "new / old wall", "pairs new / old",
          "CPU s new, old", "minor faults new, old", "peak MiB new, old")
    for model in ctx.models:
        new_command = ctx.worker_command(model, recording)
        old_command = ctx.worker_command(model, recording, worker=ctx.baseline_worker)
        runs = interleaved({"new": lambda: timed(new_command, cpus), "old": lambda: timed(old_command, cpus)},
                           3 * ctx.runs)
        pairs = list(zip(runs["new"], runs["old"]))
        row(model, f"`{shown(new_command, cpus)}`",
            f"{spread([n.wall for n, _ in pairs])}, {spread([o.wall for _, o in pairs])}",
            spread([n.wall / o.wall for n, o in pairs], 3), " ".join(f"{n.wall / o.wall:.2f}" for n, o in pairs),
            f"{spread([n.cpu for n, _ in pairs], 1)}, {spread([o.cpu for _, o in pairs], 1)}",
            f"{median([n.faults for n, _ in pairs]):.0f}, {median([o.faults for _, o in pairs]):.0f}",
            f"{median([n.peak_kb for n, _ in pairs]) / 1024:.0f}, {median([o.peak_kb for _, o in pairs]) / 1024:.0f}")
    if os.path.exists(old_micro):
        print()
        table("microbenchmark", "new", "old", "new / old")
        rounds = [(micro_medians(ctx.micro), micro_medians(old_micro)) for _ in range(ctx.runs)]
        for name in sorted(set(rounds[0][0]) & set(rounds[0][1])):
            new, old = [r[0][name] for r in rounds], [r[1][name] for r in rounds]
            row(name, f"{median(new) / 1e3:.1f} µs", f"{median(old) / 1e3:.1f} µs",
                spread([n / o for n, o in zip(new, old)]))
    print()


def per_list(text):
    """3-15 or 4,5,6 (or both, comma-separated) as a list of shares."""
    pers = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        pers += list(range(int(low), int(high or low) + 1))
    return pers


def section_batch(ctx):
    import batch_bench

    batch_bench.section_batch(ctx)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--long-runs", type=int, default=1,
                        help="runs of the scaling cases below 8 processors, which take minutes")
    parser.add_argument("--baseline", metavar="OTHER_BUILD_DIR")
    parser.add_argument("--models", default="plain,heavy", help="the baseline section's models")
    parser.add_argument("--recording", default="hour", help="the baseline section's recording")
    parser.add_argument("--figures", metavar="DIR", help="where own-cost, scaling and memory draw their PNGs")
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--batch-bin", metavar="DIR", default=os.path.join(here, "..", "..", "dist", "bin"),
                        help="where the batch section finds worker-batch and the worker it runs")
    parser.add_argument("--batch-per", metavar="LIST", help="the batch section's shares (default 3-15)")
    parser.add_argument("sections", nargs="*", metavar="SECTION")
    args = parser.parse_args()
    unknown = [s for s in args.sections if s not in SECTIONS + EXTRA_SECTIONS]
    if unknown:
        parser.error(f"unknown section {unknown[0]!r}; choose from {', '.join(SECTIONS + EXTRA_SECTIONS)}")
    ctx = Context(args)
    for name in args.sections or SECTIONS:
        before = os.getloadavg()[0]
        globals()["section_" + name.replace("-", "_")](ctx)
        # Others share the machine; this says how much while the section ran.
        print(f"_Load average (1 min) at the start and end of this section: {before:.1f}, "
              f"{os.getloadavg()[0]:.1f}._\n")
        sys.stdout.flush()
    draw_figures(ctx)


if __name__ == "__main__":
    main()
