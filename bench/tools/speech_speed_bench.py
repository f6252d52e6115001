"""The speed section of run_benchmarks.py: the worker on one model and
recording (--speed-model, --speed-recording; by default the heavy bench model and
the 5-minute recording) under 2, 4 and all processors, beside the engine's
own Python API (python_api_decode.py, run with the venv's python) decoding
the worker's windows in the worker's engine calls with the worker's threads,
and beside one stream holding the whole file with every processor of the set
as engine threads; the worker at --batch 1, 2, 4 and 8 beside the Python API
on the same schedule; the time to the ready line (the model's load) and
peak memory (os.wait4) of each.

The worker's windows come from bench/e2e/show_windows on the samples ffmpeg
makes of the recording, its schedule from bench/e2e/show_plan under the same
processors, so nothing of the plan is written out twice here.
"""

import copy
import difflib
import json
import os
import subprocess
import sys
from statistics import median

from batch_runs import LoadSampler, mib
from measuring import SAMPLE_BYTES_PER_SECOND, engine_seconds, ffmpeg_alone, folder_bytes, interleaved, plan, \
    processor_count, shown, timed, words_of
from tables import ratios, row, spread, table

DECODE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "python_api_decode.py")
BATCHES = (1, 2, 4, 8)
# The processor counts of the real-time factor table, below all of them.
PROCESSOR_COUNTS = (2, 4)
# The processors of the --batch table: one worker, whose engine calls
# --batch fills, and all, where it only sets the group's size.
BATCH_PROCESSORS = 4


class Inputs:
    """A model and a recording: the recording's samples as the worker reads
    them, and where the worker cuts them (show_windows), made once before
    anything is timed."""

    def __init__(self, ctx, model, recording, name):
        self.model, self.recording = model, recording
        self.samples = os.path.join(ctx.out, f"{name}.s16le")
        with open(self.samples, "wb") as out:
            subprocess.run(ffmpeg_alone(recording), stdout=out, check=True)
        self.seconds = os.path.getsize(self.samples) / SAMPLE_BYTES_PER_SECOND
        self.cuts = os.path.join(ctx.out, f"{name}-windows.json")
        with open(self.cuts, "wb") as out:
            subprocess.run([ctx.show_windows, self.samples], stdout=out, check=True)
        with open(self.cuts, encoding="utf-8") as f:
            self.windows = len(json.load(f)["windows"])

    def with_model(self, model):
        """The same recording, its samples and cuts, with another model."""
        other = copy.copy(self)
        other.model = model
        return other


def worker_command(ctx, inputs, batch=1):
    extra = ["--batch", str(batch)] if batch != 1 else []
    return [ctx.worker, "--model", inputs.model, "--ffmpeg", "ffmpeg", *extra, inputs.recording]


def python_command(ctx, inputs, *options):
    return [ctx.venv_python, DECODE, inputs.model, inputs.recording, *options]


def same_plan_command(ctx, inputs, shape):
    """The Python API on the worker's windows with the worker's schedule and threads."""
    return python_command(ctx, inputs, "--engine-threads", f"{shape['engine_threads']:.0f}", "--windows",
                          inputs.cuts, "--workers", f"{shape['workers']:.0f}", "--per-call",
                          f"{shape['windows_per_call']:.0f}", "--per-group", f"{shape['windows_per_group']:.0f}")


def one_stream_command(ctx, inputs, threads):
    return python_command(ctx, inputs, "--engine-threads", str(threads), "--whole")


def python_result(run):
    """The last line python_api_decode.py prints: its times and words, parsed
    once a run since the tables ask for it several times."""
    if not hasattr(run, "python_result"):
        run.python_result = json.loads(run.output.splitlines()[-1])
    return run.python_result


def worker_words(run):
    return [text for text, _ in words_of(run.output)]


def agreement(words, reference):
    """Whether two word lists are the same, and else how many words differ."""
    if words == reference:
        return "yes"
    matcher = difflib.SequenceMatcher(None, words, reference, autojunk=False)
    differ = sum(max(i2 - i1, j2 - j1) for tag, i1, i2, j1, j2 in matcher.get_opcodes() if tag != "equal")
    return f"no ({differ} of {len(reference)} differ)"


def shape_text(shape):
    return f"{shape['workers']:.0f} x {shape['engine_threads']:.0f}"


def schedule_text(shape):
    return f"{shape_text(shape)}, {shape['windows_per_call']:.0f} a call, {shape['windows_per_group']:.0f} a group"


def measured(ctx, steps, rounds):
    """Each command of steps (name: command) under its processors, in
    interleaved rounds, its output through a pipe so that its ready line is
    timed; the runs by name, in round order."""
    return interleaved({name: (lambda name=name, command=command, cpus=cpus:
                               timed(command, cpus, os.path.join(ctx.out, f"speed-{name}.jsonl"), ready=True))
                        for name, (command, cpus) in steps.items()}, rounds)


def walls(runs):
    return [r.wall for r in runs]


def peaks(*runs_of):
    return ", ".join(f"{median([mib(r.peak_kb) for r in runs]):.0f}" for runs in runs_of)


def section_speed(ctx):
    print("## Speed: the worker against the engine's own Python API\n")
    if not os.path.exists(ctx.venv_python):
        sys.exit(f"no {ctx.venv_python}: run scripts/setup, which installs the engine's Python wheel there")
    inputs = Inputs(ctx, ctx.speed_model, ctx.speed_recording, "speed")
    total = processor_count()
    print(f"Model `{os.path.relpath(inputs.model)}` ({folder_bytes(inputs.model) / 2**20:.1f} MiB of files), "
          f"recording `{os.path.relpath(inputs.recording)}` ({inputs.seconds:.1f} s, {inputs.windows} windows as "
          f"the worker cuts them); {total} processors in all.\n")
    with LoadSampler() as load:
        by_processors = processors_series(ctx, inputs, total)
        by_batch = batch_series(ctx, inputs, total)
        by_model = load_series(ctx, total)
    print_processors(ctx, inputs, by_processors)
    print_batch(ctx, inputs, by_batch)
    print_load(ctx, by_model)
    cpu_seconds = sum(r.cpu for series in (by_processors, by_batch, by_model) for _, runs in series.values()
                      for named in runs.values() for r in named)
    print(f"During the runs: {load.text(cpu_seconds)}.\n")


def processors_series(ctx, inputs, total):
    """By processor count: the plan, and the runs of the three commands."""
    found = {}
    for k in [k for k in PROCESSOR_COUNTS if k < total] + [total]:
        cpus = f"0-{k - 1}"
        shape = plan(ctx, cpus)
        steps = {"worker": (worker_command(ctx, inputs), cpus),
                 "python": (same_plan_command(ctx, inputs, shape), cpus),
                 "stream": (one_stream_command(ctx, inputs, k), cpus)}
        found[k] = shape, measured(ctx, steps, 2 * ctx.runs)
    return found


def print_processors(ctx, inputs, found):
    print(f"Three commands under each processor set, {2 * ctx.runs} interleaved rounds, wall seconds from start "
          "to exit, median (min-max), ratios round by round: the worker; the engine's own Python API (the "
          "`sherpa-onnx` 1.13.8 wheel) given the worker's windows (`show_windows`) in the worker's engine calls "
          "on as many threads with as many engine threads (`show_plan` under the same processors), after "
          "reading all of ffmpeg's samples (the worker's arguments); one stream of the whole file with every "
          "processor of the set as engine threads. Real-time factor (RTF): wall / audio seconds. \"Python's load + "
          "decode\": the recognizer's creation and the decoding alone, timed inside, without the interpreter's "
          "start, the imports and the reading of the samples, which the worker's wall time includes.\n")
    table("processors", "plan (workers x engine threads)", "worker s", "worker RTF", "Python same plan s",
          "worker / Python", "worker / Python's load + decode", "one stream s", "stream threads",
          "worker / one stream", "CPU s: worker, Python, stream", "same words as the worker: Python, stream")
    for k, (shape, runs) in found.items():
        w, p, s = runs["worker"], runs["python"], runs["stream"]
        reference = worker_words(w[-1])
        engine = [engine_seconds(python_result(r)) for r in p]
        row(str(k), shape_text(shape), spread(walls(w)), f"{median(walls(w)) / inputs.seconds:.4f}",
            spread(walls(p)), spread(ratios(walls(w), walls(p))), spread(ratios(walls(w), engine)),
            spread(walls(s)), str(k),
            spread(ratios(walls(w), walls(s))), ", ".join(spread([r.cpu for r in runs_of], 1) for runs_of in (w, p, s)),
            f"{agreement(python_result(p[-1])['words'], reference)}, "
            f"{agreement(python_result(s[-1])['words'], reference)}")
    print("\nThe same runs: seconds from start to the ready line (the worker's `{\"ready\":true}`; the Python API "
          "prints one once its recognizer is made), the Python API's recognizer creation and its reading of "
          "ffmpeg's samples, timed inside, and the peak resident set (`os.wait4`: the largest of the process and "
          "its ffmpeg child):\n")
    table("processors", "worker to ready s", "Python to ready s", "Python recognizer creation s",
          "Python reads the samples s", "peak MiB: worker, Python, stream")
    for k, (shape, runs) in found.items():
        w, p, s = runs["worker"], runs["python"], runs["stream"]
        row(str(k), spread([r.ready for r in w]), spread([r.ready for r in p]),
            spread([python_result(r)["load_seconds"] for r in p + s]),
            spread([python_result(r)["read_seconds"] for r in p]), peaks(w, p, s))
    k = max(found)
    cpus = f"0-{k - 1}"
    print(f"\nCommands, for {k} processors (the schedule varies with the processors):\n")
    print(f"- worker: `{shown(worker_command(ctx, inputs), cpus)}`")
    print(f"- Python API, same plan: `{shown(same_plan_command(ctx, inputs, found[k][0]), cpus)}`, the windows "
          f"from `{shown([ctx.show_windows, inputs.samples], redirect='')}` on "
          f"`{shown(ffmpeg_alone(inputs.recording), redirect=' > ')}{os.path.relpath(inputs.samples)}`, "
          f"the schedule from `{shown([ctx.show_plan, '<batch>'], cpus, redirect='')}`")
    print(f"- one stream: `{shown(one_stream_command(ctx, inputs, k), cpus)}`\n")


def batch_series(ctx, inputs, total):
    """By processor count: the schedule of each --batch, and the runs of the
    worker and of the Python API at each, all in the same rounds."""
    found = {}
    for k in sorted({min(BATCH_PROCESSORS, total), total}):
        cpus = f"0-{k - 1}"
        shapes = {b: plan(ctx, cpus, b) for b in BATCHES}
        steps = {}
        for b in BATCHES:
            steps[f"worker-{b}"] = (worker_command(ctx, inputs, b), cpus)
            steps[f"python-{b}"] = (same_plan_command(ctx, inputs, shapes[b]), cpus)
        found[k] = shapes, measured(ctx, steps, ctx.runs)
    return found


def print_batch(ctx, inputs, found):
    print(f"`--batch` 1, 2, 4 and 8 (`--batch <n>` before the recording), {ctx.runs} interleaved rounds of all "
          "eight commands of a processor set; beside each worker the Python API on the same schedule:\n")
    table("processors", "--batch", "schedule (workers x engine threads, windows a call, a group)", "worker s",
          "worker RTF", "Python same plan s", "worker / Python", "peak MiB: worker, Python", "same words as --batch 1")
    for k, (shapes, runs) in found.items():
        reference = worker_words(runs["worker-1"][-1])
        for b in BATCHES:
            w, p = runs[f"worker-{b}"], runs[f"python-{b}"]
            row(str(k), str(b), schedule_text(shapes[b]), spread(walls(w)),
                f"{median(walls(w)) / inputs.seconds:.4f}", spread(walls(p)), spread(ratios(walls(w), walls(p))),
                peaks(w, p), agreement(worker_words(w[-1]), reference))
    print()


def load_series(ctx, total):
    """By model: the worker and the Python API on a short clip with all
    processors, where loading is most of the run: the given model and, when
    the bench's deep one (about the size of a production model) has been
    made, that too."""
    clip = os.path.join(ctx.data, "clips", "clip-0001.wav")
    models = [ctx.speed_model]
    deep = ctx.model("deep")
    if ctx.speed_model != deep and os.path.exists(os.path.join(deep, "tokens.txt")):
        models.append(deep)
    cpus = f"0-{total - 1}"
    shape = plan(ctx, cpus)
    found = {}
    clip_inputs = Inputs(ctx, models[0], clip, "speed-clip-0")
    for model in models:
        inputs = clip_inputs.with_model(model)
        steps = {"worker": (worker_command(ctx, inputs), cpus),
                 "python": (same_plan_command(ctx, inputs, shape), cpus)}
        found[model] = inputs, measured(ctx, steps, ctx.runs)
    return found


def print_load(ctx, found):
    inputs = next(iter(found.values()))[0]
    total = processor_count()
    print(f"Loading the model: `{os.path.relpath(inputs.recording)}` ({inputs.seconds:.0f} s), all {total} "
          f"processors, {ctx.runs} interleaved rounds of the worker and the Python API (same plan), so that the "
          "load is most of the run; with the deep bench model too when it has been made (`cmake --build --preset "
          "bench --target bench_deep_data`), whose files are about the size of a production model's:\n")
    table("model", "files MiB", "worker to ready s", "Python to ready s", "Python recognizer creation s",
          "worker s", "Python s", "peak MiB: worker, Python")
    for model, (inputs, runs) in found.items():
        w, p = runs["worker"], runs["python"]
        row(f"`{os.path.relpath(model)}`", f"{folder_bytes(model) / 2**20:.1f}", spread([r.ready for r in w]),
            spread([r.ready for r in p]), spread([python_result(r)["load_seconds"] for r in p]), spread(walls(w)),
            spread(walls(p)), peaks(w, p))
    print()
