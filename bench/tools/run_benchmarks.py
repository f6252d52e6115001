#!/usr/bin/python3
"""Runs the benchmarks of bench/README.md and prints their figures as
Markdown, each with the command that reproduces it.

    run_benchmarks.py --build DIR --data DIR --peer DIR [--runs N] [--long-runs N]
                      [--baseline OTHER_BUILD_DIR] [--models M,...] [--recording NAME]
                      [--figures DIR] [--batch-bin DIR] [--batch-per LIST] [--speed-model DIR]
                      [--speed-recording MEDIA] [--venv-python PYTHON] [SECTION...]

SECTION is any of micro, own-cost, scaling, peer, memory (default: all), and
on request: baseline, this build's worker and micro benchmarks against those
of another build-bench folder (an older commit), run by run, on --models
(default plain,heavy) and --recording (default hour); threads, how many of
the worker's threads are busy under its plan; ffmpeg-threads, FLAC with
ffmpeg's own frame threads and behind a wrapper that asks for one; sandbox, the
worker with ffmpeg behind src/sandbox/ffmpeg-sandbox against ffmpeg itself; batch, a
folder through worker-batch at each --per (--batch-per, e.g. 3-15 or 4,5,6) against
one worker run after another and the peer one file after another
(bench/tools/batch_folders_bench.py; batch-clips, side-by-side and batch-memory
beside it in batch_clips_bench.py, batch_side_by_side_bench.py and
batch_memory_bench.py, on what batch_runs.py gives them), with worker-batch and its worker from --batch-bin
(default: this checkout's dist/bin); captions, worker-captions over 24 hours of
transcript lines and the delay of its first cue in a live pipe
(bench/tools/captions_bench.py); speech, where the worker's cuts fall in real
speech and, with a real model (--speech-model DIR or scripts/fetch-model's),
its words against what was said (bench/tools/speech_bench.py); speed, the worker's
real-time factor on 2, 4 and all processors beside the engine's own Python API on
the same windows and plan and beside one stream of the whole file, --batch 1-8, load
time and peak memory, on --speed-model DIR (default the heavy bench model) and
--speed-recording MEDIA (default the 5-minute recording)
(bench/tools/speech_speed_bench.py). With --baseline, own-cost also runs the other
build's worker in each round.
Whole-process figures come from os.wait4 (the usage of the process and of the
children it reaped); runs of the commands that are compared are interleaved,
and ratios are taken run by run, then the median. With --figures, own-cost,
scaling and memory also draw their figures there as PNG files.

The sections are here; how commands are run and measured is in
measuring.py, the Markdown tables in tables.py, the figures in figures.py.
"""

import argparse
import os
import subprocess
import sys
from statistics import median

from figures import draw_figures, draw_memory, draw_own_cost, draw_scaling, figure
from measuring import (CONTAINERS, MICRO_OPTIONS, ONE_GROUP, READ_BYTES, TIME_TOLERANCE_SECONDS, Context,
                       all_cpus, decoded, differences, engine_seconds, expected_words, ffmpeg_alone,
                       interleaved, micro_medians, one_thread_ffmpeg, peer_command, peer_threads, plan,
                       processor_count, shown, threads_used, timed, words_of)
from tables import ratios, row, spread, table

SECTIONS = ("micro", "own-cost", "scaling", "peer", "memory")
EXTRA_SECTIONS = ("baseline", "threads", "ffmpeg-threads", "sandbox", "batch", "batch-clips", "side-by-side",
                  "batch-memory", "captions", "speech", "speed", "serve")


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


def sandbox_script(ctx):
    """The bench build's copy of ffmpeg-sandbox, with its filter and
    ffmpeg-sandbox-exec beside it."""
    return os.path.join(ctx.build, "src", "sandbox", "ffmpeg-sandbox")


def section_sandbox(ctx):
    print("## ffmpeg in its sandbox against ffmpeg itself\n")
    cpus = all_cpus()
    sandbox = sandbox_script(ctx)
    short = os.path.join(ctx.out, "one-second.wav")
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=1:sample_rate=16000", short], check=True)

    def script(name, text):
        path = os.path.join(ctx.out, name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\n{text}\n")
        os.chmod(path, 0o755)
        return path

    # The sandbox starts ffmpeg in a session of its own, which the kernel's
    # autogroup scheduling (when on) makes a group of its own: on a busy
    # machine that alone changes ffmpeg's share. The same session without
    # the sandbox tells the two apart.
    one_thread = one_thread_ffmpeg(ctx)
    # kind: (ffmpeg itself, in a session of its own, in the sandbox)
    programs = {
        "ffmpeg": ("ffmpeg", script("ffmpeg-own-session", 'exec setsid --wait ffmpeg "$@"'), sandbox),
        "ffmpeg -threads 1": (one_thread,
                              script("one-thread-own-session", f'exec setsid --wait {one_thread} "$@"'),
                              script("one-thread-sandbox", f'FFMPEG={one_thread} exec {sandbox} "$@"')),
    }
    with open("/proc/sys/kernel/sched_autogroup_enabled") as f:
        autogroup = "on" if f.read().strip() == "1" else "off"
    flac = ctx.recording("hour", "flac")
    print(f"{processor_count()} processors, plain model (the engine costs least, so the sandbox's share is at "
          "its largest), interleaved rounds; median (min-max), ratios and differences run by run. "
          f"`--ffmpeg ffmpeg` against `--ffmpeg {os.path.relpath(sandbox)}`, which runs the same ffmpeg under "
          "bubblewrap and its seccomp allow-list, through ffmpeg-sandbox-exec on both sides of one bwrap run, "
          "and against "
          "`exec setsid --wait ffmpeg \"$@\"` as `--ffmpeg`: ffmpeg in a session of its own as in the sandbox, "
          f"without it. Autogroup scheduling is {autogroup} on this machine. `ffmpeg -threads 1` is "
          f"`{os.path.relpath(one_thread)}` (see ffmpeg-threads), in the sandbox through `FFMPEG`. The 1 s "
          f"file is a sine tone (`{os.path.relpath(short)}`); the three runs of each round print the same "
          "bytes.\n")
    table("input", "ffmpeg", "rounds", "worker s: itself, own session, sandbox", "sandbox / itself",
          "sandbox / own session", "sandbox - itself ms", "worker CPU s: itself, own session, sandbox")
    cases = (("1 s WAV", short, "ffmpeg", 10 * ctx.runs), ("1 hour FLAC", flac, "ffmpeg", 3 * ctx.runs),
             ("1 hour FLAC", flac, "ffmpeg -threads 1", 3 * ctx.runs))
    for label, media, kind, rounds in cases:
        commands = {name: [ctx.worker, "--model", ctx.model("plain"), "--ffmpeg", program, media]
                    for name, program in zip(("itself", "session", "sandbox"), programs[kind])}
        outputs = {name: os.path.join(ctx.out, f"sandbox-{name}.jsonl") for name in commands}
        steps = {name: (lambda name=name: timed(commands[name], cpus, outputs[name])) for name in commands}
        r = interleaved(steps, rounds)
        for runs in zip(*r.values()):
            if len({run.output for run in runs}) != 1:
                sys.exit(f"the sandbox changed the output on {media}")
        walls = {name: [run.wall for run in runs] for name, runs in r.items()}
        row(label, f"`{kind}`", str(rounds), ", ".join(spread(walls[name], 3) for name in commands),
            spread(ratios(walls["sandbox"], walls["itself"]), 3),
            spread(ratios(walls["sandbox"], walls["session"]), 3),
            spread([(b - a) * 1e3 for a, b in zip(walls["itself"], walls["sandbox"])], 0),
            ", ".join(spread([run.cpu for run in r[name]], 2) for name in commands))
    alone = ffmpeg_alone(short)
    steps = {"itself": lambda: timed(alone, cpus, drain=True),
             "sandbox": lambda: timed([sandbox, *alone[1:]], cpus, drain=True)}
    if ctx.sandbox_before:
        steps["before"] = lambda: timed([ctx.sandbox_before, *alone[1:]], cpus, drain=True)
    r = interleaved(steps, 10 * ctx.runs)
    walls = {name: [run.wall * 1e3 for run in runs] for name, runs in r.items()}
    print(f"\nffmpeg alone on the 1 s file, {10 * ctx.runs} interleaved rounds: {spread(walls['itself'], 0)} ms "
          f"itself, {spread(walls['sandbox'], 0)} ms in the sandbox, "
          f"{spread([b - a for a, b in zip(walls['itself'], walls['sandbox'])], 0)} ms more a start.")
    if ctx.sandbox_before:
        print(f"In the same rounds `{ctx.sandbox_before}`, the sandbox before: {spread(walls['before'], 0)} ms, "
              f"{spread([b - a for a, b in zip(walls['before'], walls['sandbox'])], 0)} ms more a start "
              "with this one.")
    print()
    print(f"Commands: `{shown(ctx.worker_command('plain', 'hour', ffmpeg=sandbox, container='flac'), cpus)}`; "
          f"`{shown([sandbox, *alone[1:]], cpus, ' | cat > /dev/null')}` by hand.\n")


def section_batch(ctx):
    import batch_folders_bench

    batch_folders_bench.section_batch(ctx)


def section_captions(ctx):
    import captions_bench

    captions_bench.section_captions(ctx)


def section_speech(ctx):
    import speech_bench

    speech_bench.section_speech(ctx, ctx.speech_model)


def section_batch_clips(ctx):
    import batch_clips_bench

    batch_clips_bench.section_batch_clips(ctx)


def section_side_by_side(ctx):
    import batch_side_by_side_bench

    batch_side_by_side_bench.section_side_by_side(ctx)


def section_serve(ctx):
    import serve_bench

    # Its own programs (dist/bin) and its own clips, with the defaults.
    serve_bench.main([])


def section_batch_memory(ctx):
    import batch_memory_bench

    batch_memory_bench.section_batch_memory(ctx)


def section_speed(ctx):
    import speech_speed_bench

    speech_speed_bench.section_speed(ctx)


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
    parser.add_argument("--batch-bin", metavar="DIR", action="append",
                        help="where the batch sections find worker-batch and the worker it runs, DIR or "
                             "DIR=LIST to measure it at the commands of LIST only (default: "
                             "dist/bin); given again, each such worker-batch is measured in the same rounds")
    parser.set_defaults(default_batch_bin=os.path.join(here, "..", "..", "dist", "bin"))
    parser.add_argument("--batch-per", metavar="LIST",
                        help="the batch section's commands: shares, `default` (no --per) and `peer` "
                             "(default 1-15,default,peer)")
    parser.add_argument("--batch-folders", metavar="LIST", default="12,48",
                        help="the batch section's folders of 5-minute recordings: 12, 48 or both")
    parser.add_argument("--clips-per", metavar="LIST", default="1,5,default",
                        help="the batch-clips section's shares, and `default`")
    parser.add_argument("--clips-twins", metavar="LIST", default="1,5",
                        help="the shares GNU parallel runs the clips on directly, to tell worker-batch's own cost")
    parser.add_argument("--sandbox-before", metavar="SCRIPT",
                        help="the sandbox section also starts this ffmpeg-sandbox (an older one) alone, "
                             "in the same rounds")
    parser.add_argument("--speech-model", metavar="DIR",
                        help="the speech section's model folder (default: the first scripts/fetch-model has)")
    parser.add_argument("--speed-model", metavar="DIR",
                        help="the speed section's model folder (default: the heavy bench model)")
    parser.add_argument("--speed-recording", metavar="MEDIA",
                        help="the speed section's recording (default: the 5-minute bench recording)")
    parser.add_argument("--venv-python", default=os.path.join(here, "..", "..", ".deps", "venv", "bin", "python3"),
                        help="the Python with the engine's wheel, for the speed section (default: the checkout's "
                             ".deps/venv, which scripts/setup makes)")
    parser.add_argument("sections", nargs="*", metavar="SECTION")
    args = parser.parse_args()
    unknown = [s for s in args.sections if s not in SECTIONS + EXTRA_SECTIONS]
    if unknown:
        parser.error(f"unknown section {unknown[0]!r}; choose from {', '.join(SECTIONS + EXTRA_SECTIONS)}")
    ctx = Context(args)
    ctx.sandbox_before = os.path.abspath(args.sandbox_before) if args.sandbox_before else None
    ctx.speech_model = args.speech_model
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
