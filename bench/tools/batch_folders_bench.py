"""The batch section of run_benchmarks.py: folders of 5-minute recordings
(12 and 48) on the heavy model, through worker-batch at each --per and
without one, against a plain loop of one worker run after another on the
whole machine, the Node peer one file after another, and the limit: what the
cheapest plan, one 1 x 1 run on one processor, costs for the folder, spread
over every processor. Interleaved rounds (batch_runs.py says how each is
measured).
"""

import os
import sys
from statistics import median

from batch_runs import (LOOP_SCRIPT, LoadSampler, MODEL, Measured, add_batch_steps, audio_seconds, batch_command,
                        builds_text, loop_command, measure, mib, own_cpu, processors_in, recordings, same_as,
                        share_sizes, share_text, words_off)
from figures import figure, median_and_bars, pyplot
from measuring import all_cpus, interleaved, peer_threads, plan, processor_count, shown
from tables import ratios, row, spread, table

# The commands measured by default: every share, no --per, the peer.
DEFAULT_COMMANDS = [*range(1, 16), "default", "peer"]
# The folders of the batch section, by their number of recordings.
FOLDERS = {"12": "batch", "48": "batch48"}
# Goals the figures are read against.
GOAL_LOOP, MOONSHOT_LOOP, GOAL_LIMIT = 1.5, 2.0, 1.25
# The Node peer one file after another, as the loop runs the worker.
PEER_SCRIPT = 'set -euo pipefail; script=$1 model=$2 threads=$3 out=$4; shift 4\n' \
              'for f; do node "$script" "$model" "$f" "$threads" > "$out/${f##*/}.jsonl"; done'


def peer_loop_command(ctx, out, threads, files):
    return ["bash", "-c", PEER_SCRIPT, "peer", os.path.join(ctx.peer, "transcribe.js"), ctx.model(MODEL),
            str(threads), out, *files]


def alone_command(ctx, out, ffmpeg, media):
    return ["bash", "-c", LOOP_SCRIPT, "alone", ctx.batch_worker, ctx.model(MODEL), out, ffmpeg, media]


def plans_text(ctx, masks):
    """The worker's plan under each distinct share size."""
    plans = []
    for size in sorted({processors_in(m) for m in masks}, reverse=True):
        shape = plan(ctx, f"0-{size - 1}")
        plans.append(f"{shape['workers']:.0f} x {shape['engine_threads']:.0f}")
    return ", ".join(plans)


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
