"""examples/transcribe.sbatch as an array of three tasks of 4 processors on
the one-node cluster that one_node_cluster starts around this suite, over a
folder of generated recordings in sub-folders with awkward names: each
transcript has the bytes of a single run; each task's runs saw exactly the
4 processors Slurm allocated to it, with the worker's plan for 4 (1 worker ×
2 engine threads, told by its threads in /proc); and after scancel of the
array mid-run, the same submission again finishes every input, each once,
with nothing torn or left over."""

import json
import os
import shutil
import subprocess
import time

import harness
from harness import MediaTestCase, run_worker

import make_tones

HERE = os.path.dirname(os.path.abspath(__file__))
SBATCH_SCRIPT = os.environ["WORKER_SBATCH_SCRIPT"]
WORKER_BATCH = os.environ["WORKER_BATCH"]
WORKER_BATCH_MODULES = os.environ["WORKER_BATCH_MODULES"]
RECORDING_FFMPEG = os.path.join(HERE, "recording_ffmpeg")
MODEL = os.path.join(harness.MODELS, "tdt")
TASKS = 3
PER = 4
# Four processors give one worker with two engine threads, as each task's share.
FOUR_CPUS = "0-3"
# How much faster than its own time ffmpeg reads (-readrate): runs of about a
# second, long enough to count the worker's threads and to catch some mid-way.
READRATE = 120
# Relative name: seconds. Spaces, quotes and a leading dash for the shells
# between sbatch and the worker; sub-folders for the outputs' folders. Each
# is well beyond the first group of windows (3 of 20 to 30 s, with one
# worker), so the decoding thread is started while ffmpeg still runs.
RECORDINGS = {
    "plain.wav": 130.0,
    "-dash first.wav": 140.0,
    "take 2/o'clock.wav": 150.0,
    "take 2/say \"when\".wav": 135.0,
    "take 2/deeper/$HOME.flac": 145.0,
    "talks/one.wav": 155.0,
    "talks/two.wav": 125.0,
    "talks/three.wav": 160.0,
    "talks/four.wav": 120.0,
}


def cpu_list(text):
    """The processors of a list such as 0-3,8."""
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus


def read_records(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [json.loads(line) for line in f]


def processes_naming(folder):
    """The command lines of the live processes with an argument in the folder."""
    found = []
    for p in harness.processes():
        args = p.cmdline.split(b"\0")
        if p.state != "Z" and any(os.fsencode(folder) + b"/" in arg for arg in args):
            found.append(b" ".join(args).decode(errors="replace"))
    return found


def running(records):
    """The start records of the runs that have not ended."""
    ended = {r["worker"] for r in records if r["event"] == "end"}
    return [r for r in records if r["event"] == "start" and r["worker"] not in ended]


def queue(job):
    return subprocess.run(["squeue", "-h", "-j", job, "-o", "%i %T"], capture_output=True,
                          text=True, check=True).stdout.split("\n")[:-1]


class SlurmArray(MediaTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.recordings = cls.path("recordings")
        for index, (name, seconds) in enumerate(RECORDINGS.items()):
            path = os.path.join(cls.recordings, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            wav = path if name.endswith(".wav") else path + ".wav"
            make_tones.write_tones(wav, make_tones.even_schedule(int(seconds) + index)[0], seconds)
            if wav != path:
                harness.transcode(wav, path)
                os.remove(wav)
        # What the jobs find on PATH (sbatch passes on this environment).
        cls.bin = cls.path("bin")
        os.mkdir(cls.bin)
        # worker-batch runs the worker beside it: a copy, beside the build's.
        os.symlink(harness.WORKER, os.path.join(cls.bin, "worker"))
        shutil.copy(WORKER_BATCH, os.path.join(cls.bin, "worker-batch"))
        # Its modules in lib/ beside bin/, as installed.
        os.mkdir(cls.path("lib"))
        shutil.copytree(WORKER_BATCH_MODULES, os.path.join(cls.path("lib"), "worker_batch"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        cls.singles = {}
        for name in RECORDINGS:
            run = run_worker([os.path.join(cls.recordings, name)], model="tdt", cpus=FOUR_CPUS)
            assert run.status == 0, run.stderr
            cls.singles[name] = run.stdout
        # The threads of the worker under each plan, counted as in the jobs:
        # 4 processors must tell 1 x 2 apart from its neighbours 1 x 1 and 1 x 3.
        cls.threads = {}
        for cpus in ("0-2", FOUR_CPUS, "0-4"):
            log = cls.path(f"threads-{cpus}.log")
            run = run_worker([os.path.join(cls.recordings, "talks/three.wav")], model="tdt",
                             ffmpeg=RECORDING_FFMPEG, cpus=cpus,
                             env=dict(os.environ, RECORDING_FFMPEG_LOG=log,
                                      RECORDING_FFMPEG_READRATE=str(READRATE)))
            assert run.status == 0, run.stderr
            cls.threads[cpus] = [r for r in read_records(log) if r["event"] == "end"][0]["threads"]

    def setUp(self):
        self.out = self.path(f"out-{self._testMethodName}")
        self.logs = self.path(f"slurm-{self._testMethodName}")
        os.mkdir(self.logs)

    def submit(self, log, wait):
        """sbatch of the array, its runs recorded into log; (sbatch's result, job id)."""
        env = dict(os.environ, PATH=os.pathsep.join([self.bin, os.environ["PATH"]]),
                   RECORDING_FFMPEG_LOG=log, RECORDING_FFMPEG_READRATE=str(READRATE))
        completed = subprocess.run(
            ["sbatch", "--parsable", f"--array=0-{TASKS - 1}", f"--cpus-per-task={PER}",
             f"--chdir={self.tmp}", f"--output={self.logs}/%A_%a.out",
             *(["--wait"] if wait else []), SBATCH_SCRIPT,
             "--model", MODEL, "--out", self.out, "--ffmpeg", RECORDING_FFMPEG,
             "--per", str(PER), self.recordings],
            env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240)
        return completed, completed.stdout.strip().split(";")[0]

    def task_logs(self):
        text = []
        for name in sorted(os.listdir(self.logs)):
            with open(os.path.join(self.logs, name), errors="replace") as f:
                text.append(f"--- {name}\n{f.read()}")
        return "\n".join(text)

    def outputs(self):
        """{path below the output folder: bytes}, the joblog left out."""
        found = {}
        for root, _, files in os.walk(self.out):
            for name in files:
                path = os.path.join(root, name)
                rel = os.path.relpath(path, self.out)
                if not rel.startswith("joblog"):
                    # A run's temporary file may be renamed or removed
                    # between the listing and the opening.
                    try:
                        with open(path, "rb") as f:
                            found[rel] = f.read()
                    except FileNotFoundError:
                        pass
        return found

    def assert_all_transcribed(self):
        self.assertEqual(sorted(self.outputs()), sorted(name + ".jsonl" for name in RECORDINGS))
        for name in RECORDINGS:
            with self.subTest(recording=name):
                self.assertEqual(self.outputs()[name + ".jsonl"], self.singles[name])

    def assert_nothing_running(self):
        left = processes_naming(self.recordings)
        self.assertFalse(left, "still running:\n" + "\n".join(left))

    def test_each_task_transcribes_its_share_on_its_own_processors(self):
        self.assertEqual(len(set(self.threads.values())), 3, self.threads)
        log = self.path("records-array.log")
        completed, _ = self.submit(log, wait=True)
        self.assertEqual(completed.returncode, 0, completed.stderr + self.task_logs())
        self.assert_all_transcribed()

        records = read_records(log)
        starts = [r for r in records if r["event"] == "start"]
        ends = [r for r in records if r["event"] == "end"]
        self.assertEqual(sorted(r["input"] for r in starts),
                         sorted(os.path.join(self.recordings, name) for name in RECORDINGS))
        allocated = {r["job"]: cpu_list(r["allocated"]) for r in starts}
        # One job for each task, all at once on their own processors.
        self.assertEqual(len(allocated), TASKS, starts)
        every = [cpu for cpus in allocated.values() for cpu in cpus]
        self.assertEqual(len(every), len(set(every)), allocated)
        for record in ends:
            with self.subTest(input=record["input"]):
                self.assertEqual(record["status"], 0)
                self.assertEqual(record["cpus"], allocated[record["job"]])
                self.assertEqual(len(record["cpus"]), PER)
                self.assertEqual(record["threads"], self.threads[FOUR_CPUS])

    def test_scancel_mid_run_then_the_same_submission_finishes(self):
        first_log = self.path("records-cancelled.log")
        completed, job = self.submit(first_log, wait=False)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        # Cancelled once a transcript is written while another run reads.
        deadline = time.monotonic() + 120
        while not (any(name.endswith(".jsonl") for name in self.outputs())
                   and running(read_records(first_log))):
            self.assertLess(time.monotonic(), deadline, self.task_logs())
            time.sleep(0.02)
        subprocess.run(["scancel", job], check=True)
        while queue(job):
            self.assertLess(time.monotonic(), deadline, queue(job))
            time.sleep(0.1)

        # Nothing of the job outlives it: no worker, no ffmpeg, no run started late.
        self.assert_nothing_running()
        left = self.outputs()
        done = {name for name in RECORDINGS if name + ".jsonl" in left}
        for rel, data in left.items():
            with self.subTest(left=rel):
                # A transcript whole, or the report of a run the signal ended:
                # no temporary file, nothing torn.
                if rel.endswith(".jsonl"):
                    self.assertEqual(data, self.singles[rel[:-len(".jsonl")]])
                else:
                    self.assertTrue(rel.endswith(".err") and rel[:-len(".err")] in RECORDINGS,
                                    rel)
        self.assertTrue(done and len(done) < len(RECORDINGS),
                        f"not cancelled mid-way: {read_records(first_log)}")

        second_log = self.path("records-again.log")
        completed, _ = self.submit(second_log, wait=True)
        self.assertEqual(completed.returncode, 0, completed.stderr + self.task_logs())
        self.assert_all_transcribed()
        self.assert_nothing_running()
        # Only what was missing ran again, each once.
        again = [r["input"] for r in read_records(second_log) if r["event"] == "start"]
        self.assertEqual(sorted(again), sorted(os.path.join(self.recordings, name)
                                               for name in RECORDINGS if name not in done))


if __name__ == "__main__":
    if not shutil.which("sbatch") or not os.environ.get("SLURM_CONF"):
        raise SystemExit("run inside one_node_cluster, with Slurm's commands on PATH")
    harness.main()
