#!/usr/bin/python3
"""Runs the benchmarks of bench/README.md and prints their figures as
Markdown, each with the command that reproduces it.

    run_benchmarks.py --build DIR --data DIR --peer DIR [--runs N] [--long-runs N]
                      [--baseline OTHER_BUILD_DIR] [SECTION...]

SECTION is any of micro, own-cost, scaling, peer, memory (default: all), and
baseline: this build's worker and micro benchmarks against those of another
build-bench folder (an older commit), run by run.
Whole-process figures come from os.wait4 (the usage of the process and of the
children it reaped); runs of the commands that are compared are interleaved,
and ratios are taken run by run, then the median.
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time
from statistics import median

SECTIONS = ("micro", "own-cost", "scaling", "peer", "memory")
EXTRA_SECTIONS = ("baseline",)
# Token times of the worker and the peer sit on the model's 40 ms grid from
# each window's or chunk's start, so they may differ from the schedule by that.
TIME_TOLERANCE_SECONDS = 0.045
# The worker's read size (kSampleReadBytes in src/core/audio/stream_audio.h).
READ_BYTES = 65536


class Run:
    def __init__(self, wall, user, system, peak_kb, faults, output):
        self.wall, self.user, self.system, self.peak_kb, self.faults = wall, user, system, peak_kb, faults
        self.output = output

    @property
    def cpu(self):
        return self.user + self.system


def timed(command, cpus, stdout_path=None):
    """Runs command under taskset on cpus, its output to stdout_path (or
    nowhere); returns a Run."""
    with open(stdout_path or os.devnull, "wb") as out:
        start = time.monotonic()
        process = subprocess.Popen(["taskset", "-c", cpus, *command], stdout=out, stderr=subprocess.PIPE)
        errors = process.stderr.read()
        process.stderr.close()
        # taskset replaces itself with the command, so this is the command's
        # usage, with the largest peak of it and the children it reaped.
        _, wait_status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - start
        process.returncode = os.waitstatus_to_exitcode(wait_status)
    if process.returncode != 0:
        sys.exit(f"failed ({process.returncode}): {shown(command, cpus)}\n{errors.decode(errors='replace')}")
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
        self.worker = os.path.join(self.build, "src", "worker", "worker")
        self.show_plan = os.path.join(self.build, "bench", "show_plan")
        self.decode = os.path.join(self.build, "bench", "decode_from_memory")
        self.micro = os.path.join(self.build, "bench", "micro_bench")
        self.samples = os.path.join(self.data, "hour.s16le")  # the samples ffmpeg makes of hour.wav
        self.cat_ffmpeg = os.path.join(self.data, "cat-ffmpeg")  # writes them, whatever its arguments
        self.out = os.path.join(self.data, "out")
        os.makedirs(self.out, exist_ok=True)

    def model(self, name):
        return os.path.join(self.data, "models", name)

    def recording(self, name):
        return os.path.join(self.data, name + ".wav")

    def worker_command(self, model, recording, ffmpeg="ffmpeg", worker=None):
        return [worker or self.worker, "--model", self.model(model), "--ffmpeg", ffmpeg,
                self.recording(recording)]

    def decode_command(self, model, *extra):
        """The engine alone on hour.s16le; extra: BATCH and GROUP."""
        return [self.decode, self.model(model), self.samples, *extra]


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


def section_own_cost(ctx):
    print("## Our own cost: the worker against ffmpeg plus the engine alone\n")
    cpus = all_cpus()
    ffmpeg = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-ss", "0.000", "-i",
              ctx.recording("hour"), "-vn", "-ac", "1", "-ar", "16000", "-f", "s16le", "-y", "/dev/null"]
    # The plain model shows our share at its largest and runs in seconds, so it
    # gets more runs, and a run with a stand-in for ffmpeg that only copies the
    # samples, which parts ffmpeg's work from ours.
    for model, runs in (("plain", 5 * ctx.runs), ("heavy", ctx.runs)):
        decode = ctx.decode_command(model)
        worker = ctx.worker_command(model, "hour")
        with_cat = ctx.worker_command(model, "hour", ffmpeg=ctx.cat_ffmpeg)
        w, c, f, e, load, shares, cat_shares = [], [], [], [], [], [], []
        for _ in range(runs):
            w.append(timed(worker, cpus).wall)
            f.append(timed(ffmpeg, cpus).wall)
            engine = decoded(ctx, decode, cpus)
            e.append(engine["load_seconds"] + engine["decode_seconds"])
            load.append(engine["load_seconds"])
            shares.append(100.0 * (w[-1] - f[-1] - e[-1]) / w[-1])
            if model == "plain":
                c.append(timed(with_cat, cpus).wall)
                cat_shares.append(100.0 * (c[-1] - e[-1]) / c[-1])
        print(f"Model `{model}`, one-hour recording, {processor_count()} processors (plan "
              f"{engine['workers']:.0f} workers x {engine['engine_threads']:.0f} engine threads), "
              f"{runs} interleaved runs; wall seconds, median (min-max):\n")
        table("step", "command", "wall s")
        row("worker, whole run", f"`{shown(worker, cpus)}`", spread(w))
        row("ffmpeg to a null sink", f"`{shown(ffmpeg, cpus, '')}`", spread(f))
        row("engine alone: load and decode, timed inside", f"`{shown(decode, cpus, '')}`", spread(e))
        row("of which the load", "", spread(load))
        if c:
            row("worker with `cat` of the samples for ffmpeg", f"`{shown(with_cat, cpus)}`", spread(c))
        by_medians = 100.0 * (median(w) - median(f) - median(e)) / median(w)
        print(f"\nOur own share, (worker - ffmpeg - engine) / worker: {spread(shares, 1)} % run by run, "
              f"{by_medians:.1f} % from the medians.")
        if c:
            print(f"With `cat` in ffmpeg's place, (worker - engine) / worker: {spread(cat_shares, 1)} % run by "
                  f"run, {100.0 * (median(c) - median(e)) / median(c):.1f} % from the medians.")
        print()


def section_scaling(ctx):
    print("## Scaling with processors (heavy model, one-hour recording)\n")
    total = processor_count()
    counts = [k for k in (2, 4, 8) if k < total] + [total]
    command = ctx.worker_command("heavy", "hour")
    print(f"`{shown(command, '0-<k-1>')}`; {ctx.long_runs} run(s) below 8 processors, {ctx.runs} from 8 on; "
          "median (min-max). CPU is user + system time.\n")
    table("processors", "plan (workers x engine threads)", "wall s", "CPU s", "speed-up over 2",
          "real-time factor", "peak MiB")
    base = None
    for k in counts:
        cpus = f"0-{k - 1}"
        p = plan(ctx, cpus)
        runs = [timed(command, cpus) for _ in range(ctx.runs if k >= 8 else ctx.long_runs)]
        wall = [r.wall for r in runs]
        base = base or median(wall)
        row(str(k), f"{p['workers']:.0f} x {p['engine_threads']:.0f}", spread(wall, 1),
            spread([r.cpu for r in runs], 1), f"{base / median(wall):.2f}", f"{median(wall) / 3600:.4f}",
            f"{median([r.peak_kb for r in runs]) / 1024:.0f}")
    print()


def section_peer(ctx):
    print("## A peer: the engine's own Node.js binding, fixed 30 s chunks\n")
    cpus = all_cpus()
    p = plan(ctx, cpus)
    usable = max(1, int(p["available"]) - 2)
    truth = expected_words(os.path.join(ctx.data, "hour.json"))
    pairs_per_model = ctx.runs + 1
    print(f"{processor_count()} processors; worker plan {p['workers']:.0f} x {p['engine_threads']:.0f}, "
          f"peer {usable} engine threads on one recognizer; {pairs_per_model} interleaved pairs, "
          f"median (min-max). {len(truth)} words in the recording.\n")
    table("model", "worker command", "peer command", "worker wall s", "peer wall s", "peer / worker",
          "worker CPU s", "peer CPU s", "words off (worker, peer)", "same words")
    for model in ("heavy", "plain"):
        worker = ctx.worker_command(model, "hour")
        peer = ["node", os.path.join(ctx.peer, "transcribe.js"), ctx.model(model), ctx.recording("hour"),
                str(usable)]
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

    # The worker waits for each group's last window before it reads on; the
    # peer never waits for other streams. The engine alone shows that cost.
    grouped = ctx.decode_command("heavy")
    whole = ctx.decode_command("heavy", "1", "100000")
    rounds = []
    for _ in range(ctx.runs):
        a = decoded(ctx, grouped, cpus)
        b = decoded(ctx, whole, cpus)
        rounds.append((a["decode_seconds"], b["decode_seconds"], a["group"]))
    print(f"Waiting for each group's last window, heavy model, engine alone, {ctx.runs} interleaved pairs "
          "(decode seconds timed inside):\n")
    table("groups", "command", "decode s")
    row(f"the worker's, {rounds[0][2]:.0f} windows", f"`{shown(grouped, cpus)}`", spread([a for a, _, _ in rounds]))
    row("all windows in one", f"`{shown(whole, cpus)}`", spread([b for _, b, _ in rounds]))
    print(f"\nGrouped / one group, run by run: {spread([a / b for a, b, _ in rounds])}.\n")


def section_memory(ctx):
    """The worker's peak on bench recordings with all processors. The same
    question on the tests' long-input recordings, one processor by default:
    tests/faults/memory_bench.py. Kept apart: that one needs no bench build."""
    print("## Peak memory against input length (plain model)\n")
    cpus = all_cpus()
    print(f"{processor_count()} processors, {ctx.runs} run(s) each; peak resident set of the worker "
          "(the largest of it and its ffmpeg child), median (min-max):\n")
    table("recording", "command", "peak MiB", "wall s")
    for name, label in (("minutes3", "3 minutes"), ("hour", "1 hour"), ("hours3", "3 hours")):
        command = ctx.worker_command("plain", name)
        runs = [timed(command, cpus) for _ in range(ctx.runs)]
        row(label, f"`{shown(command, cpus)}`", spread([r.peak_kb / 1024 for r in runs], 1),
            spread([r.wall for r in runs]))
    print()


def section_baseline(ctx):
    if not ctx.baseline:
        sys.exit("the baseline section needs --baseline OTHER_BUILD_DIR")
    print(f"## This build against `{shown([ctx.baseline], redirect='')}`\n")
    old_worker = os.path.join(ctx.baseline, "src", "worker", "worker")
    old_micro = os.path.join(ctx.baseline, "bench", "micro_bench")
    cpus = all_cpus()
    print(f"{processor_count()} processors, one-hour recording, {3 * ctx.runs} interleaved pairs; "
          "median (min-max); ratios new / old run by run:\n")
    table("model", "new command", "wall s new, old", "new / old wall", "minor faults new, old")
    for model in ("plain", "heavy"):
        new_command = ctx.worker_command(model, "hour")
        old_command = ctx.worker_command(model, "hour", worker=old_worker)
        pairs = [(timed(new_command, cpus), timed(old_command, cpus)) for _ in range(3 * ctx.runs)]
        row(model, f"`{shown(new_command, cpus)}`",
            f"{spread([n.wall for n, _ in pairs])}, {spread([o.wall for _, o in pairs])}",
            spread([n.wall / o.wall for n, o in pairs], 3),
            f"{median([n.faults for n, _ in pairs]):.0f}, {median([o.faults for _, o in pairs]):.0f}")
    if os.path.exists(old_micro):
        print()
        table("microbenchmark", "new", "old", "new / old")
        rounds = [(micro_medians(ctx.micro), micro_medians(old_micro)) for _ in range(ctx.runs)]
        for name in sorted(set(rounds[0][0]) & set(rounds[0][1])):
            new, old = [r[0][name] for r in rounds], [r[1][name] for r in rounds]
            row(name, f"{median(new) / 1e3:.1f} µs", f"{median(old) / 1e3:.1f} µs",
                spread([n / o for n, o in zip(new, old)]))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--long-runs", type=int, default=1,
                        help="runs of the scaling cases below 8 processors, which take minutes")
    parser.add_argument("--baseline", metavar="OTHER_BUILD_DIR")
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


if __name__ == "__main__":
    main()
