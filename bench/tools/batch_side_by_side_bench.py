"""The side-by-side section of run_benchmarks.py: what 1 x 1 runs on disjoint
processors cost each other: one alone, then 2, 4, 8 and all at once.
"""

import os
import threading
import time
from statistics import median

from batch_runs import LoadSampler, MODEL, busy_seconds, recordings
from figures import figure, median_and_bars, pyplot
from measuring import interleaved, processor_count, shown, timed
from tables import row, spread, table

# Runs at once in the side-by-side section (capped at the processors).
SIDE_BY_SIDE = (1, 2, 4, 8, 15)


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
