"""The batch-clips section of run_benchmarks.py: 500 two-second clips, where
start-up and worker-batch's own cost per input outweigh decoding:
worker-batch against the loop and against GNU parallel running the same
worker runs on the same shares directly (batch_runs.py says how each is
measured).
"""

import os

from batch_runs import (LoadSampler, Measured, add_batch_steps, audio_seconds, builds_text, loop_command, measure,
                        own_cpu, processors_in, recordings, same_as, share_sizes, share_text, words_off)
from measuring import all_cpus, interleaved, processor_count, shown
from tables import ratios, row, spread, table

# Start-up, not decoding, is what the clips measure, so the light model.
CLIPS_MODEL = "plain"

# The same worker runs as worker-batch's, straight from GNU parallel: job
# slot N runs on the Nth share of $MASKS, as a claimed share would.
TWIN_SCRIPT = 'masks=($MASKS); exec taskset -c "${masks[$1 - 1]}" "$WORKER" --model "$MODEL" ' \
              '--ffmpeg "$FFMPEG" "$2" > "$OUT/${2##*/}.jsonl"'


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
