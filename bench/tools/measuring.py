"""Measuring for run_benchmarks.py: running a command under taskset with
its whole-process figures, interleaved rounds, the worker's and the
engine's commands and their outputs, the thread plan, and the words found
against a recording's schedule."""

import json
import os
import shlex
import subprocess
import sys
import tempfile
import threading
import time

# Token times of the worker and the peer sit on the model's 40 ms grid from
# each window's or chunk's start, so they may differ from the schedule by that.
TIME_TOLERANCE_SECONDS = 0.045
# The worker's read size (kSampleReadBytes in src/core/audio/sample_input.h).
READ_BYTES = 65536
# What ffmpeg writes for the worker a second: 16 kHz mono s16le.
SAMPLE_BYTES_PER_SECOND = 16000 * 2
# The containers of the hour recording (bench/CMakeLists.txt).
CONTAINERS = ("wav", "flac", "m4a")
# A GROUP for decode_from_memory larger than any recording's window count:
# all windows in one group.
ONE_GROUP = "100000"


class Run:
    def __init__(self, wall, user, system, peak_kb, faults, output, tree_peak_kb=None, ready=None):
        self.wall, self.user, self.system, self.peak_kb, self.faults = wall, user, system, peak_kb, faults
        self.output = output
        # The largest sum of the resident sets of the command and all its
        # descendants at one time, when sampled (TreeMemory).
        self.tree_peak_kb = tree_peak_kb
        # Seconds from the start to the end of its first output line, when asked for.
        self.ready = ready

    @property
    def cpu(self):
        return self.user + self.system


class TreeMemory:
    """Samples the resident sets of a process and all its descendants,
    summed, on a thread of its own; keeps the largest sum. Each sample reads
    every /proc/<pid>/stat once, so it samples twice a second only."""

    SECONDS = 0.5

    def __init__(self, pid):
        self.pid = pid
        self.peak_kb = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self):
        children, rss = {}, {}
        page_kb = os.sysconf("SC_PAGE_SIZE") // 1024
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append(int(name))
            rss[int(name)] = int(fields[21]) * page_kb
        total, pending = 0, [self.pid]
        while pending:
            pid = pending.pop()
            total += rss.get(pid, 0)
            pending += children.get(pid, [])
        self.peak_kb = max(self.peak_kb, total)

    def run(self):
        while not self.stop.wait(self.SECONDS):
            self.sample()

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.peak_kb


def timed(command, cpus, stdout_path=None, drain=False, tree=False, ready=False):
    """Runs command under taskset on cpus, its output to stdout_path (or
    nowhere); returns a Run. With drain, its output is a pipe that is read
    and dropped here, READ_BYTES at a time, as the worker reads ffmpeg's.
    With tree, the resident sets of its whole process tree are sampled too.
    With ready, its output comes through a pipe, and the Run has the time
    its first line (the worker's ready line) took."""
    ready_seconds = None
    with open(stdout_path or os.devnull, "wb") as out:
        start = time.monotonic()
        process = subprocess.Popen(["taskset", "-c", cpus, *command],
                                   stdout=subprocess.PIPE if drain or ready else out, stderr=subprocess.PIPE)
        memory = TreeMemory(process.pid) if tree else None
        errors = []
        collector = threading.Thread(target=lambda: errors.append(process.stderr.read()))
        collector.start()
        if drain or ready:
            while chunk := os.read(process.stdout.fileno(), READ_BYTES):
                if ready:
                    if ready_seconds is None and b"\n" in chunk:
                        ready_seconds = time.monotonic() - start
                    out.write(chunk)
            process.stdout.close()
        collector.join()
        process.stderr.close()
        tree_peak_kb = memory.finish() if memory else None
        # taskset replaces itself with the command, so this is the command's
        # usage, with the largest peak of it and the children it reaped.
        _, wait_status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - start
        process.returncode = os.waitstatus_to_exitcode(wait_status)
    if process.returncode != 0:
        sys.exit(f"failed ({process.returncode}): {shown(command, cpus)}\n{errors[0].decode(errors='replace')}")
    output = open(stdout_path, encoding="utf-8").read() if stdout_path else ""
    return Run(wall, usage.ru_utime, usage.ru_stime, usage.ru_maxrss, usage.ru_minflt, output, tree_peak_kb,
               ready_seconds)


def shown(command, cpus=None, redirect=" > /dev/null"):
    """The command as typed from the current folder (the project's root)."""
    here = os.getcwd() + os.sep
    parts = [os.path.relpath(p) if p.startswith(here) else p for p in command]
    prefix = f"taskset -c {cpus} " if cpus is not None else ""
    return prefix + " ".join(shlex.quote(part) for part in parts) + redirect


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


def folder_bytes(folder):
    """The size of a folder's files, such as a model's."""
    return sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))


def processor_count():
    return len(os.sched_getaffinity(0))


def all_cpus():
    return f"0-{processor_count() - 1}"


def plan(ctx, cpus, batch=1):
    """The worker's plan and schedule under the processors and --batch value."""
    text = subprocess.run(["taskset", "-c", cpus, ctx.show_plan, str(batch)], capture_output=True, text=True,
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


def per_list(text):
    """3-15 or 4,5,6 (or both, comma-separated) as a list of shares; a word
    (default, peer) stays as it is."""
    pers = []
    for part in text.split(","):
        if not part[:1].isdigit():
            pers.append(part)
            continue
        low, _, high = part.partition("-")
        pers += list(range(int(low), int(high or low) + 1))
    return pers


def batch_builds(folders):
    """Each --batch-bin folder by a short name: the language of its
    worker-batch (its first line), or the folder where two share one; and
    the commands it is measured at, when FOLDER=LIST gives them (None: all)."""
    kinds, only = [], []
    for i, folder in enumerate(folders):
        folder, _, pers = folder.partition("=")
        folders[i] = os.path.abspath(folder)
        only.append(per_list(pers) if pers else None)
        try:
            with open(os.path.join(folder, "worker-batch"), encoding="utf-8", errors="replace") as f:
                first = f.readline()
        except OSError:
            first = ""
        kinds.append("python" if "python" in first else "bash" if "sh" in first else "?")
    return [(kind if kinds.count(kind) == 1 else os.path.relpath(folder), folder, pers)
            for kind, folder, pers in zip(kinds, folders, only)]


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
        self.captions = os.path.join(self.build, "src", "captions", "worker-captions")
        self.show_plan = os.path.join(self.build, "bench", "show_plan")
        self.decode = os.path.join(self.build, "bench", "decode_from_memory")
        self.micro = os.path.join(self.build, "bench", "micro_bench")
        self.show_windows = os.path.join(self.build, "bench", "show_windows")
        # The speed section's model and recording, and the Python that has the engine's wheel.
        self.speed_model = os.path.abspath(args.speed_model) if args.speed_model else self.model("heavy")
        self.speed_recording = (os.path.abspath(args.speed_recording) if args.speed_recording
                                else self.recording("minutes5"))
        self.venv_python = args.venv_python
        self.samples = os.path.join(self.data, "hour.s16le")  # the samples ffmpeg makes of hour.wav
        self.cat_ffmpeg = os.path.join(self.data, "cat-ffmpeg")  # writes them, whatever its arguments
        self.out = os.path.join(self.data, "out")
        # worker-batch runs the worker beside it, so the loop it is compared
        # with runs that same binary, the first --batch-bin's.
        bins = list(args.batch_bin or [args.default_batch_bin])
        self.batch_builds = batch_builds(bins)
        self.worker_batch = os.path.join(bins[0], "worker-batch")
        self.batch_worker = os.path.join(bins[0], "worker")
        self.batch_per = per_list(args.batch_per) if args.batch_per else None
        self.batch_folders = args.batch_folders.split(",")
        self.clips_per = per_list(args.clips_per)
        self.clips_twins = per_list(args.clips_twins)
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


def ffmpeg_alone(media):
    """ffmpeg with exactly the worker's arguments (ffmpeg_arguments in
    src/core/audio/ffmpeg_command.cpp), writing to its standard output."""
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-ss", "0.000", "-i", media, "-vn", "-ac",
            "1", "-ar", "16000", "-f", "s16le", "pipe:1"]


def engine_seconds(line):
    """The engine's share of a decode_from_memory run: loading and decoding."""
    return line["load_seconds"] + line["decode_seconds"]


def peer_command(ctx, model, threads, recording="hour"):
    return ["node", os.path.join(ctx.peer, "transcribe.js"), ctx.model(model), ctx.recording(recording),
            str(threads)]


def peer_threads(shape):
    """The peer's engine threads under a processor set: the usable processors,
    as the worker counts them (available - 2, at least 1)."""
    return max(1, int(shape["available"]) - 2)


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


def one_thread_ffmpeg(ctx):
    """The wrapper that puts -threads 1 before ffmpeg's arguments (bench/CMakeLists.txt)."""
    return os.path.join(ctx.data, "ffmpeg-one-thread")
