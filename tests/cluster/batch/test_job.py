"""One run of worker-batch (`worker-batch --job`) with a stand-in worker: its
decisions (outputs' temporary names, done or not, the reasons it adds, the
settings record) and its ways out (done, failed, stopped by a signal to it
alone), and the rules it shares with the worker (its thread plan, the model
file names)."""

import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock

sys.dont_write_bytecode = True
SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE_DIR, "src", "batch"))
from worker_batch import job  # noqa: E402
from worker_batch.inputs import chosen, missing_outputs  # noqa: E402
from worker_batch.model import NETWORK_KINDS  # noqa: E402
from worker_batch.options import Options, job_settings, parse_args  # noqa: E402
from worker_batch.out_folder import PART_RE, RUN_PREFIX  # noqa: E402
from worker_batch.plan import workers_of  # noqa: E402
from worker_batch.programs import find_ffprobe  # noqa: E402
from worker_batch.summary import Progress, stopped_line, summary_lines  # noqa: E402

PROGRAM = os.path.join(SOURCE_DIR, "src", "batch", "worker-batch")
# Every process a case starts ends within this.
DEADLINE_SECONDS = 20

# A stand-in worker: writes its pid to $PID_FILE, then does what $ACT says.
WORKER = """#!/bin/sh
echo $$ >"$PID_FILE.tmp" && mv "$PID_FILE.tmp" "$PID_FILE"
case "$ACT" in
  ok) echo '{"ready":true}'; echo '{"end":1.0,"words":[]}' ;;
  fail) echo 'error: model: cannot load' >&2; exit 1 ;;
  novideo) printf 'error: ffmpeg failed: Output file #0 does not contain any stream\\n' >&2
           exit 1 ;;
  sleep) exec sleep 60 ;;
esac
"""
# A stand-in ffprobe: says $DURATION, or sleeps past the run's deadline.
FFPROBE = """#!/bin/sh
echo $$ >"$PID_FILE.probe"
[ "$DURATION" = hang ] && exec sleep 60
echo "$DURATION"
"""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Names(unittest.TestCase):
    def test_temporary_names_fit_a_file_name_and_stay_apart(self):
        tag = "abcd1234"
        long_a = "会議録" * 27 + "a.wav"  # 248 bytes
        long_b = "会議録" * 27 + "b.wav"
        for base in ("first take.wav", "x" * 234, long_a, "é" * 127):
            with self.subTest(base=base[:20]):
                name = job.temp_name(base, "jsonl", tag)
                self.assertLessEqual(len(os.fsencode(name)), 255)
                self.assertEqual(PART_RE.match(name).group(1), tag)
                # Cut, if at all, between characters.
                self.assertEqual(os.fsencode(name).decode("utf-8"), name)
        self.assertEqual(job.temp_name("a.wav", "srt", tag, "0badf00d"),
                         f".a.wav.0badf00d.srt.{tag}.part")
        self.assertNotEqual(job.temp_name(long_a, "jsonl", tag),
                            job.temp_name(long_b, "jsonl", tag))
        # Each machine its own: a retry is not blocked by what a lost login left.
        self.assertNotEqual(job.temp_name("a.wav", "jsonl", tag, "00000001"),
                            job.temp_name("a.wav", "jsonl", tag, "00000002"))

    def test_slots_start_on_shares_of_their_own(self):
        # (slot, shares, the first share it tries)
        cases = [(1, 15, 0), (15, 15, 14), (16, 15, 0), (2, 3, 1), (7, 1, 0)]
        for slot, count, first in cases:
            with self.subTest(slot=slot, shares=count):
                self.assertEqual(job.first_share(slot, count), first)

    def test_what_an_input_still_needs(self):
        with tempfile.TemporaryDirectory() as out:
            media = os.path.join(out, "in.wav")
            jsonl = os.path.join(out, "in.wav.jsonl")
            srt = os.path.join(out, "in.wav.srt")

            def touch(path, when):
                with open(path, "w"):
                    pass
                os.utime(path, (when, when))
            # (files and their times, formats, what is needed)
            cases = [({media: 100}, (), None),
                     ({media: 100, jsonl: 200}, (), []),
                     ({media: 300, jsonl: 200}, ("srt",), None),
                     ({media: 100, jsonl: 200}, ("srt", "vtt"), ["srt", "vtt"]),
                     ({media: 100, jsonl: 200, srt: 50}, ("srt",), []),
                     ({jsonl: 200}, (), [])]
            for files, formats, needed in cases:
                with self.subTest(files=sorted(files.values()), formats=formats):
                    for path in (media, jsonl, srt):
                        if os.path.exists(path):
                            os.remove(path)
                    for path, when in files.items():
                        touch(path, when)
                    self.assertEqual(missing_outputs(out, "in.wav", formats, media), needed)

    def test_files_chosen_by_pattern(self):
        # (path below the folder, --include, --exclude, chosen)
        cases = [("a.wav", [], [], True), ("a.wav", ["*.wav"], [], True),
                 ("sub/a.flac", ["*.wav"], [], False), ("sub/a.flac", ["*.wav", "*.flac"], [], True),
                 ("drafts/a.wav", ["*.wav"], ["drafts/*"], False),
                 # A path pattern is the whole path below the folder.
                 ("x/drafts/a.wav", [], ["drafts/*"], True),
                 ("x/drafts/a.wav", [], ["*drafts/*"], False), ("a.WAV", ["*.wav"], [], False),
                 ("notes.txt", [], ["*.txt"], False), ("sub/notes.txt", [], ["sub/*.wav"], True)]
        for rel, include, exclude, expected in cases:
            with self.subTest(rel=rel, include=include, exclude=exclude):
                self.assertEqual(chosen(rel, include, exclude), expected)

    def test_a_reason_of_its_own_only_where_ffmpeg_words_hide_it(self):
        self.assertEqual(job.failure_note("error: ffmpeg failed: Output file #0 does not "
                                          "contain any stream"), "no audio stream in the input")
        self.assertIsNone(job.failure_note("error: ffmpeg failed: Invalid data found"))


class Durations(unittest.TestCase):
    def test_a_transcript_is_short_only_well_before_the_inputs_end(self):
        # (transcript's end, duration by ffprobe, short)
        cases = [(8.68, 35.1, True), (33.0, 35.1, True), (33.2, 35.1, False),
                 (0.0, 1.9, False), (3529.0, 3600.0, False), (3527.0, 3600.0, True),
                 (35.1, 35.0, False), (10.0, None, False), (None, 35.0, False)]
        for end, duration, short in cases:
            with self.subTest(end=end, duration=duration):
                reason = job.short_reason(end, duration)
                self.assertEqual(reason is not None, short, reason)
        self.assertIn("ends at 8.68 s of 35.10 s", job.short_reason(8.68, 35.1))

    def test_a_transcripts_end_is_its_last_lines(self):
        # (the .jsonl, its end): none, a last line without words, one cut.
        cases = [(b'{"ready":true}\n', 0.0),
                 (b'{"ready":true}\n{"end":30.5,"words":[]}\n{"end":41.25,"words":[]}\n', 41.25),
                 (b'{"ready":true}\n{"end":30.5,"words":[]}\n{"end":4', None)]
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "t.jsonl")
            for text, end in cases:
                with self.subTest(text=text):
                    with open(path, "wb") as f:
                        f.write(text)
                    self.assertEqual(job.transcript_end(path), end)
            self.assertIsNone(job.transcript_end(os.path.join(root, "missing.jsonl")))

    def test_only_a_finite_positive_duration_is_taken(self):
        cases = [(b"35.100000\n", 35.1), (b"N/A\n", None), (b"", None), (b"inf\n", None),
                 (b"nan\n", None), (b"-1\n", None), (b"0.000000\n", None), (b"\xff", None)]
        for text, duration in cases:
            with self.subTest(text=text):
                self.assertEqual(job.parse_duration(text), duration)

    def test_ffprobe_is_the_one_beside_ffmpeg_else_on_path(self):
        with tempfile.TemporaryDirectory() as root:
            folders = {name: os.path.join(root, name) for name in ("own", "bare", "path")}
            for folder, programs in [("own", ["ffmpeg", "ffprobe"]), ("bare", ["ffmpeg"]),
                                     ("path", ["ffprobe", "ffmpeg"])]:
                os.mkdir(folders[folder])
                for name in programs:
                    path = os.path.join(folders[folder], name)
                    with open(path, "w") as f:
                        f.write("#!/bin/sh\n")
                    os.chmod(path, 0o755)
            with unittest.mock.patch.dict(os.environ, {"PATH": folders["path"]}):
                self.assertEqual(find_ffprobe(os.path.join(folders["own"], "ffmpeg")),
                                 os.path.join(folders["own"], "ffprobe"))
                self.assertEqual(find_ffprobe(os.path.join(folders["bare"], "ffmpeg")),
                                 os.path.join(folders["path"], "ffprobe"))
                self.assertEqual(find_ffprobe("ffmpeg"), os.path.join(folders["path"], "ffprobe"))
            with unittest.mock.patch.dict(os.environ, {"PATH": folders["bare"]}):
                self.assertIsNone(find_ffprobe("ffmpeg"))


class Settings(unittest.TestCase):
    def test_every_option_travels_by_name_and_versions_are_checked(self):
        o = parse_args(["--model", "m", "--out", "o", "--format", "srt,vtt", "--timeout", "5",
                        "x"])
        settings = job_settings(o)
        # All but what only the command reads: the inputs and how they are chosen.
        self.assertEqual(set(settings), set(vars(Options())) - {"names", "include", "exclude"})
        with tempfile.TemporaryDirectory() as run_dir:
            job.write_settings(run_dir, {**settings, "worker": "/w"})
            back = job.read_settings(run_dir)
            self.assertEqual((back["formats"], back["timeout"], back["worker"]),
                             (["srt", "vtt"], "5", "/w"))
            with open(os.path.join(run_dir, job.SETTINGS_FILE), "w") as f:
                f.write('{"record": "worker-batch run settings", "version": 99}')
            with self.assertRaises(ValueError):
                job.read_settings(run_dir)


class Told(unittest.TestCase):
    def test_progress_says_the_time_so_far_and_an_estimate_of_the_rest(self):
        # (inputs, done, failed, seconds so far, the line)
        cases = [(10, 0, 0, 5, "0 of 10 ended: 0 done, 0 failed; 0%, 0:05 elapsed"),
                 (10, 3, 1, 60, "4 of 10 ended: 3 done, 1 failed; 40%, 1:00 elapsed, "
                                "about 1:30 left"),
                 (500, 120, 0, 3700, "120 of 500 ended: 120 done, 0 failed; 24%, 1:01:40 "
                                     "elapsed, about 3:15:17 left"),
                 (2, 2, 0, 9, "2 of 2 ended: 2 done, 0 failed; 100%, 0:09 elapsed")]
        for total, done, failed, seconds, line in cases:
            with self.subTest(line=line):
                progress = Progress(total, 60, False)
                progress.done, progress.failed = done, failed
                self.assertEqual(progress.text(progress.start + seconds), line)

    def test_a_stop_and_a_halt_count_what_was_not_run(self):
        self.assertEqual(stopped_line("SIGINT", 12, 1, 40),
                         "stopped by SIGINT: 12 done, 1 with a .err, 27 not run")
        self.assertEqual(summary_lines(0, 2, [("a", "r")], 7),
                         ["worker-batch: 0 done, 2 skipped, 1 failed, 7 not run",
                          "worker-batch: failed: a: r"])


class SharedWithTheWorker(unittest.TestCase):
    def test_workers_of_a_share_follow_the_workers_own_plan_table(self):
        with open(os.path.join(SOURCE_DIR, "tests", "worker", "thread_plan_test.cpp")) as f:
            rows = re.findall(r'\{"[^"]*", Provider::kCpu, ([0-9]+), ([0-9]+), [0-9]+\}',
                              f.read())
        self.assertGreater(len(rows), 5)
        for processors, workers in rows:
            with self.subTest(processors=processors):
                self.assertEqual(workers_of(int(processors)), int(workers))

    def test_model_file_suffixes_are_the_workers(self):
        sources = glob.glob(os.path.join(SOURCE_DIR, "src", "**", "model_files*.cpp"),
                            recursive=True)
        found = None
        for path in sources:
            with open(path) as f:
                match = re.search(r"kSuffixes\s*=\s*\{([^}]*)\}", f.read())
            if match:
                found = tuple(re.findall(r'"([^"]*)"', match.group(1)))
        self.assertEqual(found, NETWORK_KINDS)


class OneJob(unittest.TestCase):
    """The job as GNU parallel starts it, in a run folder of its own, with a
    stand-in worker."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        root = self.tmp.name
        self.out = os.path.join(root, "out")
        self.run_dir = os.path.join(self.out, RUN_PREFIX + "abcd1234")
        os.makedirs(os.path.join(self.run_dir, "running"))
        self.media = os.path.join(root, "in.wav")
        with open(self.media, "w"):
            pass
        worker = os.path.join(root, "worker")
        with open(worker, "w") as f:
            f.write(WORKER)
        os.chmod(worker, 0o755)
        self.pid_file = os.path.join(root, "worker.pid")
        settings = job_settings(parse_args(["--model", root, "--out", self.out, "--per", "1",
                                            "x"]))
        ffprobe = os.path.join(root, "ffprobe")
        with open(ffprobe, "w") as f:
            f.write(FFPROBE)
        os.chmod(ffprobe, 0o755)
        job.write_settings(self.run_dir, {**settings, "worker": worker, "wrapper": "",
                                          "captions": "", "ffprobe": ffprobe})
        self.env = dict(os.environ, TMPDIR=root, PID_FILE=self.pid_file)

    def start(self, act, duration="1.5", **settings):
        if settings:
            record = job.read_settings(self.run_dir)
            record.update(settings)
            job.write_settings(self.run_dir, record)
        proc = subprocess.Popen([PROGRAM, "--job", self.run_dir, "7", "1", self.media,
                                 "in.wav", "in.wav"], env=dict(self.env, ACT=act, DURATION=duration),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(self.end_session, proc)
        return proc

    def end_session(self, proc):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        proc.communicate()

    def worker_pid(self):
        deadline = time.monotonic() + DEADLINE_SECONDS
        while not os.path.exists(self.pid_file):
            self.assertLess(time.monotonic(), deadline, "the worker never started")
            time.sleep(0.01)
        with open(self.pid_file) as f:
            return int(f.read())

    def read(self, name):
        path = os.path.join(self.out, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def leftovers(self):
        return [n for n in os.listdir(self.out) if n.endswith(".part")]

    def test_outcomes_and_their_files(self):
        # (what the worker does, report, exit, .jsonl, a line of the .err)
        cases = [("ok", b"7\tdone\n", 0, b'{"ready":true}\n{"end":1.0,"words":[]}\n', None),
                 ("fail", b"7\tfailed\n", 1, None, b"error: model: cannot load\n"),
                 ("novideo", b"7\tfailed\n", 1, None,
                  b"worker-batch: no audio stream in the input\n")]
        for act, report, status, jsonl, err in cases:
            with self.subTest(act=act):
                for name in ("in.wav.jsonl", "in.wav.err"):
                    if os.path.exists(os.path.join(self.out, name)):
                        os.remove(os.path.join(self.out, name))
                stdout, _ = self.start(act).communicate(timeout=DEADLINE_SECONDS)
                self.assertEqual(stdout, report)
                self.assertEqual(self.read("in.wav.jsonl"), jsonl)
                if err is None:
                    self.assertIsNone(self.read("in.wav.err"))
                else:
                    self.assertIn(err, self.read("in.wav.err"))
                self.assertEqual(self.leftovers(), [])

    def test_a_transcript_short_of_the_duration_is_done_with_a_warning_kept_beside_it(self):
        # (ffprobe's duration, settings, report, .warn): the stand-in's
        # transcript ends at 1.0 s.
        reason = job.short_reason(1.0, 10.0)
        cases = [("10.0", {}, f"7\tdone\t{reason}\n", f"worker-batch: {reason}\n"),
                 ("2.5", {}, "7\tdone\n", None),
                 ("10.0", {"duration_check": False}, "7\tdone\n", None),
                 ("N/A", {}, "7\tdone\n", None)]
        for duration, settings, report, warning in cases:
            with self.subTest(duration=duration, settings=settings):
                # A warning of an earlier run: a new transcript replaces it.
                with open(os.path.join(self.out, "in.wav.warn"), "w") as f:
                    f.write("stale\n")
                proc = self.start("ok", duration, **{"duration_check": True, "redo": True, **settings})
                stdout, stderr = proc.communicate(timeout=DEADLINE_SECONDS)
                self.assertEqual(stdout.decode(), report, stderr)
                self.assertEqual(self.read("in.wav.warn"),
                                 warning and warning.encode())
                self.assertEqual(stderr.decode(), warning[len("worker-batch: "):]
                                 if warning else "")
                self.assertEqual(self.leftovers(), [])

    def test_the_runs_deadline_ends_a_hung_ffprobe_too(self):
        proc = self.start("sleep", "hang", timeout="0.3")
        stdout, _ = proc.communicate(timeout=DEADLINE_SECONDS)
        self.assertEqual(stdout, b"7\tfailed\n")
        with open(self.pid_file + ".probe") as f:
            self.assertFalse(alive(int(f.read())))

    def test_a_timeout_ends_the_worker_and_fails_with_its_reason(self):
        proc = self.start("sleep", timeout="0.3")
        stdout, _ = proc.communicate(timeout=DEADLINE_SECONDS)
        self.assertEqual(stdout, b"7\tfailed\n")
        self.assertIn(b"worker-batch: timed out after 0.3 s\n", self.read("in.wav.err"))
        self.assertFalse(alive(self.worker_pid()))

    def test_a_stop_signal_to_the_job_alone_ends_its_worker_before_it_exits(self):
        # As the command's own stop does for a job GNU parallel left: the
        # job's pid, not its group.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                if os.path.exists(self.pid_file):
                    os.remove(self.pid_file)
                proc = self.start("sleep")
                worker = self.worker_pid()
                os.kill(proc.pid, sig)
                stdout, _ = proc.communicate(timeout=DEADLINE_SECONDS)
                self.assertEqual((proc.returncode, stdout), (128 + sig, b"7\tstopped\n"))
                self.assertFalse(alive(worker), "the worker outlived its job")
                self.assertEqual(self.leftovers(), [])
                self.assertIsNone(self.read("in.wav.err"))

    def test_a_job_started_after_the_stop_mark_starts_no_worker(self):
        with open(os.path.join(self.run_dir, "stop"), "w"):
            pass
        proc = self.start("ok")
        stdout, _ = proc.communicate(timeout=DEADLINE_SECONDS)
        self.assertEqual((proc.returncode, stdout), (143, b"7\tstopped\n"))
        self.assertFalse(os.path.exists(self.pid_file))


if __name__ == "__main__":
    unittest.main()
