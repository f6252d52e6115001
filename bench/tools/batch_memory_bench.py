"""The batch-memory section of run_benchmarks.py: a run's peak resident set
against the size of its model's files, on each bench model and plan, from
which a planner can tell how many runs the memory holds.
"""

import os
from statistics import median

from batch_runs import LoadSampler, mib
from measuring import folder_bytes, plan, processor_count, timed
from tables import row, spread, table

# The plans the memory section measures, by the processors of their mask.
MEMORY_MASKS = (1, 5, 15)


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
    sizes = {m: folder_bytes(ctx.model(m)) / 2**20 for m in models}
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
