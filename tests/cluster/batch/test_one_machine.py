"""worker-batch on this machine with the real worker, ffmpeg and tone model,
over a folder of recordings with awkward names in sub-folders and damaged
ones: transcripts equal to single runs, failures reported and redone,
resuming, processor masks, shards, signals and a SIGKILL of everything."""

import os
import pty
import shutil
import signal
import subprocess
import time
import unittest

import batch_support as bs
import harness
import make_tones

PER = 2
# worker-batch looks for it beside the worker, its links resolved.
SANDBOX = os.path.join(os.path.dirname(os.path.realpath(harness.WORKER)), "ffmpeg-sandbox")


def parent(pid):
    """The parent of pid, or 0 once it has gone."""
    fields = harness.stat_fields(pid)
    return int(fields[1]) if fields else 0


def depth(pid):
    """How many parents pid has up to init (0 once it has gone)."""
    count = 0
    while pid > 1:
        pid = parent(pid)
        count += 1
    return count


class OneMachine(bs.BatchCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.recordings = cls.path("recordings")
        bs.write_recordings(cls.recordings)
        cls.bin = bs.install_tools(cls.path("bin"))
        # Four processors: two runs of PER at a time.
        cls.cpus = bs.four_cpus()
        cls.singles = {rel: bs.single_run(os.path.join(cls.recordings, rel), PER)
                       for rel in list(bs.RECORDINGS) + list(bs.DAMAGED)}


    def batch(self, *args, cpus=None, out=None, env=None, inputs=None):
        args = ["--model", bs.MODEL, "--out", out or self.out, "--per", str(PER),
                "--ffmpeg", os.path.join(self.bin, "ffmpeg-recording"), *args,
                *([self.recordings] if inputs is None else inputs)]
        return bs.run_batch(self.bin, args, env=env or self.env(),
                            cpus=self.cpus if cpus is None else cpus)

    def assert_outputs(self, out, rels):
        for rel in rels:
            with self.subTest(rel=rel):
                single = self.singles[rel]
                jsonl, err = bs.read(f"{out}/{rel}.jsonl"), bs.read(f"{out}/{rel}.err")
                if rel in bs.DAMAGED:
                    self.assertEqual(single.status, 1)
                    self.assertIsNone(jsonl)
                    self.assertEqual(bs.without_addresses(err),
                                     bs.without_addresses(single.stderr))
                else:
                    self.assertEqual(single.status, 0, single.stderr)
                    self.assertEqual(jsonl, single.stdout)
                    self.assertIsNone(err)
        self.assertEqual(bs.leftovers(out), [])

    def started(self):
        return sorted(os.path.relpath(u.input, self.recordings) for u in bs.read_uses(self.log))

    def test_transcripts_failures_and_a_second_run(self):
        first = self.batch()
        self.assertEqual(first.returncode, 1, first.stderr)
        self.assert_outputs(self.out, list(bs.RECORDINGS) + list(bs.DAMAGED))
        bs.check_joblog(self, os.path.join(self.out, "joblog"))
        damaged = sorted(os.path.join(self.recordings, rel) for rel in bs.DAMAGED)
        # Without a terminal, standard error holds the summary and nothing else.
        self.assertEqual(first.stderr.decode().split("\n"),
                         [f"worker-batch: {len(bs.RECORDINGS)} done, 0 skipped, 2 failed"] +
                         [bs.failed_line(name, bs.read(os.path.join(self.out, os.path.relpath(
                             name, self.recordings) + ".err"))) for name in damaged] + [""])
        # Every input reached ffmpeg by its absolute name.
        self.assertEqual(sorted(u.input for u in bs.read_uses(self.log)),
                         sorted(os.path.join(self.recordings, rel)
                                for rel in list(bs.RECORDINGS) + list(bs.DAMAGED)))

        os.remove(self.log)
        second = self.batch()
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertEqual(self.started(), sorted(bs.DAMAGED))
        self.assertEqual(bs.summary(second.stderr)[0],
                         f"worker-batch: 0 done, {len(bs.RECORDINGS)} skipped, 2 failed")
        self.assert_outputs(self.out, list(bs.RECORDINGS) + list(bs.DAMAGED))

        # Mended under the same name: done now, its .err gone.
        mended = os.path.join(self.recordings, "empty.wav")
        original = bs.read(mended)
        try:
            harness.transcode(os.path.join(self.recordings, "first take.wav"), mended + ".tmp.wav")
            os.replace(mended + ".tmp.wav", mended)
            third = self.batch()
            self.assertEqual(third.returncode, 1, third.stderr)
            self.assertEqual(bs.read(os.path.join(self.out, "empty.wav.jsonl")),
                             self.singles["first take.wav"].stdout)
            self.assertIsNone(bs.read(os.path.join(self.out, "empty.wav.err")))
        finally:
            with open(mended, "wb") as f:
                f.write(original)

        # --redo runs them all again.
        os.remove(self.log)
        redo = self.batch("--redo")
        self.assertEqual(redo.returncode, 1, redo.stderr)
        self.assertEqual(self.started(), sorted(list(bs.RECORDINGS) + list(bs.DAMAGED)))
        self.assert_outputs(self.out, list(bs.RECORDINGS) + list(bs.DAMAGED))

    def test_masks_are_shares_of_the_own_mask_and_disjoint_at_any_time(self):
        cpus = bs.own_cpus()
        # (processors of the command, --per, the share sizes a run may get)
        cases = [(cpus[:4], 2, {2}), (cpus[:5], 2, {2, 3}), (cpus[:2], 4, {2}),
                 (cpus[:3], 1, {1})]
        for index, (mask, per, sizes) in enumerate(cases):
            with self.subTest(cpus=len(mask), per=per):
                out = os.path.join(self.work, f"out{index}")
                log = os.path.join(self.work, f"uses{index}")
                env = self.env(WRAPPER_LOG=log, WRAPPER_DELAY="0.3")
                run = bs.run_batch(self.bin, ["--model", bs.MODEL, "--out", out, "--per", str(per),
                                              "--ffmpeg", os.path.join(self.bin, "ffmpeg-recording"),
                                              self.recordings], env=env, cpus=mask)
                self.assertEqual(run.returncode, 1, run.stderr)
                uses = bs.read_uses(log)
                self.assertEqual(len(uses), len(bs.RECORDINGS) + len(bs.DAMAGED))
                for use in uses:
                    self.assertIn(len(use.cpus), sizes, use.input)
                    self.assertLessEqual(use.cpus, set(mask))
                bs.assert_disjoint_when_together(self, uses)
                # Runs did go side by side when there was room for several.
                if len(mask) // per > 1:
                    self.assertTrue(any(a.overlaps(b) for a in uses for b in uses if a is not b))

    def test_two_commands_at_once_share_no_processor(self):
        env = self.env(WRAPPER_DELAY="0.3")
        commands = [subprocess.Popen(
            [os.path.join(self.bin, "worker-batch"), "--model", bs.MODEL,
             "--out", os.path.join(self.work, f"out{i}"), "--per", str(PER),
             "--ffmpeg", os.path.join(self.bin, "ffmpeg-recording"), self.recordings],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, preexec_fn=lambda: os.sched_setaffinity(0, self.cpus))
            for i in range(2)]
        for command in commands:
            _, stderr = command.communicate(timeout=600)
            self.assertEqual(command.returncode, 1, stderr)
        uses = bs.read_uses(self.log)
        self.assertEqual(len(uses), 2 * (len(bs.RECORDINGS) + len(bs.DAMAGED)))
        bs.assert_disjoint_when_together(self, uses)
        for i in range(2):
            self.assert_outputs(os.path.join(self.work, f"out{i}"),
                                list(bs.RECORDINGS) + list(bs.DAMAGED))

    def test_shards_split_by_name_and_keep_their_files_when_files_are_added(self):
        def shard_outputs(folder, count):
            shards = []
            for i in range(count):
                out = os.path.join(folder, f"shard{i}")
                run = self.batch("--shard", f"{i}/{count}", out=out)
                self.assertIn(run.returncode, (0, 1), run.stderr)
                bs.check_joblog(self, os.path.join(out, f"joblog.{i}-of-{count}"))
                shards.append({os.path.relpath(os.path.join(d, f), out)
                               for d, _, files in os.walk(out) for f in files
                               if f.endswith((".jsonl", ".err"))})
            return shards

        before = shard_outputs(os.path.join(self.work, "before"), 3)
        every = {f"{rel}.{'err' if rel in bs.DAMAGED else 'jsonl'}"
                 for rel in list(bs.RECORDINGS) + list(bs.DAMAGED)}
        self.assertEqual(set().union(*before), every)
        self.assertEqual(sum(len(s) for s in before), len(every))
        added = os.path.join(self.recordings, "added later.wav")
        try:
            harness.transcode(os.path.join(self.recordings, "-lead.wav"), added)
            after = shard_outputs(os.path.join(self.work, "after"), 3)
        finally:
            os.remove(added)
        for i in range(3):
            self.assertEqual(after[i] - {"added later.wav.jsonl"}, before[i])

    def test_relative_names_reach_the_worker_with_their_folder(self):
        names = ["-lead.wav", "concat:a|b.wav"]
        run = subprocess.run(
            [os.path.join(self.bin, "worker-batch"), "--model", bs.MODEL, "--out", "../out",
             "--ffmpeg", os.path.join(self.bin, "ffmpeg-recording"), "--", *names],
            cwd=os.path.join(self.recordings), env=self.env(), stdin=subprocess.DEVNULL,
            capture_output=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(u.input for u in bs.read_uses(self.log)),
                         sorted(os.path.join(self.recordings, name) for name in names))
        for name in names:
            self.assertEqual(bs.read(os.path.join(self.tmp, "out", name + ".jsonl")),
                             self.singles[name].stdout)

    def test_an_out_folder_with_a_newline_in_its_name(self):
        out = os.path.join(self.work, "out\nfolder")
        rel = "first take.wav"
        run = self.batch(out=out, inputs=[os.path.join(self.recordings, rel)])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(bs.read(os.path.join(out, rel + ".jsonl")), self.singles[rel].stdout)
        bs.check_joblog(self, os.path.join(out, "joblog"))
        self.assertEqual(bs.leftovers(out), [])

    def test_an_out_folder_inside_the_inputs_is_not_read(self):
        folder = os.path.join(self.work, "folder")
        os.mkdir(folder)
        harness.transcode(os.path.join(self.recordings, "-lead.wav"),
                          os.path.join(folder, "a.wav"))
        out = os.path.join(folder, "transcripts")
        for _ in range(2):
            run = self.batch(out=out, inputs=[folder])
            self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(bs.summary(run.stderr), ["worker-batch: 0 done, 1 skipped, 0 failed"])
        self.assertEqual(sorted(os.listdir(out)), ["a.wav.jsonl", "joblog"])

    def test_progress_bar_only_on_a_terminal(self):
        main, other = pty.openpty()
        try:
            run = subprocess.run(
                [os.path.join(self.bin, "worker-batch"), "--model", bs.MODEL, "--out", self.out,
                 "--per", str(PER), os.path.join(self.recordings, "first take.wav")],
                env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=other, timeout=600)
            os.close(other)
            other = None
            text = b""
            while True:
                try:
                    chunk = os.read(main, 65536)
                except OSError:  # EIO: the terminal's other side is closed
                    break
                if not chunk:
                    break
                text += chunk
        finally:
            os.close(main)
            if other is not None:
                os.close(other)
        self.assertEqual(run.returncode, 0, text)
        self.assertIn(b"100%", text)
        self.assertIn(b"worker-batch: 1 done, 0 skipped, 0 failed", text)

    def test_lists_of_names(self):
        names = [os.path.join(self.recordings, rel) for rel in ["first take.wav", "new\nline.wav"]]
        nul = os.path.join(self.work, "nul-list")
        with open(nul, "wb") as f:
            f.write(b"".join(os.fsencode(n) + b"\0" for n in names))
        run = self.batch("--null", "--from", nul, inputs=[])
        self.assertEqual(run.returncode, 0, run.stderr)
        for rel in ["first take.wav", "new\nline.wav"]:
            self.assertEqual(bs.read(os.path.join(self.out, rel + ".jsonl")),
                             self.singles[rel].stdout)
        # One a line, from standard input, with a name that is gone: it fails.
        gone = os.path.join(self.recordings, "gone.wav")
        lines = os.path.join(self.work, "list")
        with open(lines, "w") as f:
            f.write(os.path.join(self.recordings, "-lead.wav") + "\n" + gone + "\n")
        with open(lines) as stdin:
            run = subprocess.run([os.path.join(self.bin, "worker-batch"), "--model", bs.MODEL,
                                  "--out", self.out, "--from", "-"], stdin=stdin,
                                 env=self.env(), capture_output=True, timeout=600)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(bs.summary(run.stderr),
                         ["worker-batch: 1 done, 0 skipped, 1 failed",
                          bs.failed_line(gone, bs.read(os.path.join(self.out, "gone.wav.err")))])
        self.assertEqual(bs.read(os.path.join(self.out, "-lead.wav.jsonl")),
                         self.singles["-lead.wav"].stdout)
        self.assertTrue(os.path.exists(os.path.join(self.out, "gone.wav.err")))

    def slow_run(self, out):
        """worker-batch in a session of its own over the folder, its ffmpeg
        reading in real time; returns once two runs are under way."""
        env = self.env(WRAPPER_ARGS="-re")
        command = subprocess.Popen(
            [os.path.join(self.bin, "worker-batch"), "--model", bs.MODEL, "--out", out,
             "--per", str(PER), "--ffmpeg", os.path.join(self.bin, "ffmpeg-recording"),
             self.recordings], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, start_new_session=True,
            preexec_fn=lambda: os.sched_setaffinity(0, self.cpus))

        def workers():
            return [p for p in bs.session_processes(command.pid) if bs.program(p) == "ffmpeg"]
        bs.wait_until(lambda: len(workers()) >= 2)
        return command

    def test_sigterm_ends_every_run_and_leaves_nothing_torn(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                out = os.path.join(self.work, f"out-{sig.name}")
                command = self.slow_run(out)
                os.kill(command.pid, sig)
                _, stderr = command.communicate(timeout=60)
                self.assertEqual(command.returncode, 128 + sig, stderr)
                bs.wait_until(lambda: not bs.session_processes(command.pid), 10)
                self.assertEqual(bs.leftovers(out), [])
                for folder, _, files in os.walk(out):
                    for name in files:
                        rel = os.path.relpath(os.path.join(folder, name), out)
                        if rel.endswith(".jsonl"):
                            self.assertEqual(bs.read(os.path.join(out, rel)),
                                             self.singles[rel[:-len(".jsonl")]].stdout)

    def test_sigterm_to_every_process_at_once_leaves_no_run_behind(self):
        # As Slurm's scancel and `kill -- -<pgid>` do: every process of the
        # tree at once, the jobs too, while short runs keep ending and
        # starting; GNU parallel may start one more job after that. The
        # race is not there every time, so several rounds.
        short = os.path.join(self.work, "short")
        os.mkdir(short)
        first = os.path.join(short, "00.wav")
        make_tones.write_tones(first, make_tones.even_schedule(3)[0], 2.0)
        for k in range(1, 40):
            shutil.copy(first, os.path.join(short, f"{k:02}.wav"))
        single = bs.single_run(first, 1)
        self.assertEqual(single.status, 0, single.stderr)
        env = self.env(WRAPPER_ARGS="-re")
        for round_ in range(10):
            with self.subTest(round=round_):
                out = os.path.join(self.work, f"out-all-{round_}")
                command = subprocess.Popen(
                    [os.path.join(self.bin, "worker-batch"), "--model", bs.MODEL, "--out", out,
                     "--per", "1", "--ffmpeg", os.path.join(self.bin, "ffmpeg-recording"),
                     short], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE, start_new_session=True,
                    preexec_fn=lambda: os.sched_setaffinity(0, self.cpus))
                self.addCleanup(bs.kill_all, command.pid, short)

                def finished():
                    return sum(name.endswith(".jsonl") for name in os.listdir(out)) \
                        if os.path.isdir(out) else 0
                # Later rounds strike later, runs in other phases.
                bs.wait_until(lambda: finished() > round_ % 3)
                # Children before their parents, as Slurm does: a job may
                # end on its TERM before GNU parallel has had its own, and
                # GNU parallel may then be starting the next one. The gap
                # before the last two (parallel and the command) varies.
                tree = sorted(bs.session_processes(command.pid), key=depth, reverse=True)
                for index, pid in enumerate(tree):
                    if index == len(tree) - 2:
                        time.sleep(0.004 * (round_ % 5))
                    try:
                        os.kill(pid, signal.SIGTERM)
                    except ProcessLookupError:
                        pass
                _, stderr = command.communicate(timeout=60)
                self.assertEqual(command.returncode, 128 + signal.SIGTERM, stderr)
                # Nothing of the run lives on: not in the session, and no
                # job, worker or ffmpeg (they name the run folder or an
                # input) anywhere.
                try:
                    bs.wait_until(lambda: not self.alive(command.pid, out, short), 2)
                except AssertionError:
                    self.assertEqual(self.alive(command.pid, out, short), [], "left running")
                self.assertEqual(bs.leftovers(out), [])
                for name in os.listdir(out):
                    if name.endswith(".jsonl"):
                        self.assertEqual(bs.read(os.path.join(out, name)), single.stdout, name)
                    else:
                        self.assertEqual(name, "joblog")

    def test_a_stopped_command_ends_the_jobs_that_gnu_parallel_left(self):
        # GNU parallel gone without ending its jobs, as when it has started
        # one that no signal reached: the command ends them itself, and
        # exits only once they and their workers have gone.
        command = self.slow_run(self.out)
        parallel = [pid for pid in bs.session_processes(command.pid) if parent(pid) == command.pid]
        self.assertEqual(len(parallel), 1)
        os.kill(command.pid, signal.SIGTERM)
        os.kill(parallel[0], signal.SIGKILL)
        _, stderr = command.communicate(timeout=60)
        self.assertEqual(command.returncode, 128 + signal.SIGTERM, stderr)
        # Only what an ended process takes to be reaped.
        try:
            bs.wait_until(lambda: not self.alive(command.pid, self.out, self.recordings), 0.5)
        except AssertionError:
            self.assertEqual(self.alive(command.pid, self.out, self.recordings), [],
                             "left running")
        self.assertEqual(bs.leftovers(self.out), [])

    def alive(self, sid, *folders):
        """The programs left of a command: in its session, or naming its
        run folder or inputs (a job, a worker, an ffmpeg) anywhere."""
        pids = set(bs.session_processes(sid))
        for folder in folders:
            pids.update(bs.processes_naming(folder))
        return sorted(bs.program(pid) or "gone" for pid in pids)

    def test_after_sigkill_of_everything_the_same_command_finishes_all(self):
        command = self.slow_run(self.out)
        for pid in bs.session_processes(command.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        command.communicate(timeout=60)
        bs.wait_until(lambda: not bs.session_processes(command.pid), 10)
        left = bs.leftovers(self.out)
        self.assertTrue(left)
        again = self.batch()
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assert_outputs_but_leftovers(left)
        # Left by the killed run: removed by a run that finds them old enough.
        for rel in left:
            os.utime(os.path.join(self.out, rel), (0, 0))
        third = self.batch()
        self.assertEqual(third.returncode, 1, third.stderr)
        self.assert_outputs(self.out, list(bs.RECORDINGS) + list(bs.DAMAGED))

    def assert_outputs_but_leftovers(self, left):
        """Every output whole, the killed run's temporary files not taken for any."""
        for rel in bs.RECORDINGS:
            self.assertEqual(bs.read(os.path.join(self.out, rel + ".jsonl")),
                             self.singles[rel].stdout)
        self.assertLessEqual(set(bs.leftovers(self.out)), set(left))

    def test_sandbox_runs_the_wrapper_beside_the_worker_with_ffmpeg_in_its_environment(self):
        # A worker of this folder's own (a script, so that the wrapper's
        # place is beside it), and a stand-in for ffmpeg-sandbox that says
        # what it was given.
        bin_dir = bs.stand_in_sandbox(self.bin, self.work)
        log = os.path.join(self.work, "sandbox")
        rel = "first take.wav"
        run = bs.run_batch(bin_dir, ["--model", bs.MODEL, "--out", self.out, "--sandbox",
                                     "--ffmpeg", os.path.join(bin_dir, "ffmpeg-recording"),
                                     os.path.join(self.recordings, rel)],
                           env=self.env(SANDBOX_LOG=log), cpus=self.cpus[:PER])
        self.assertEqual(run.returncode, 0, run.stderr)
        # ffmpeg through it, and ffprobe beside it.
        self.assertEqual(sorted(bs.read(log).decode().splitlines()),
                         sorted([os.path.join(bin_dir, "ffmpeg-recording"),
                                 f"probe {shutil.which('ffprobe')}"]))
        self.assertEqual(bs.read(os.path.join(self.out, rel + ".jsonl")), self.singles[rel].stdout)

    def test_usage_errors(self):
        script = os.path.join(self.bin, "worker-batch")
        other = os.path.join(self.work, "other")
        os.makedirs(os.path.join(other, "sub"))
        with open(os.path.join(other, "empty.wav"), "wb"):
            pass
        m, o, r = ["--model", bs.MODEL], ["--out", self.out], [self.recordings]
        cases = {
            "no model": ([*o, *r], "--model is required"),
            "no out": ([*m, *r], "--out is required"),
            "no input": ([*m, *o], "no INPUT given"),
            "per zero": ([*m, *o, "--per", "0", *r], "--per: not a positive number: 0"),
            "shard out of range": ([*m, *o, "--shard", "3/3", *r], "--shard: I/N with 0 <= I < N"),
            "shard not a pair": ([*m, *o, "--shard", "1", *r], "--shard: not I/N: 1"),
            "provider": ([*m, *o, "--provider", "tpu", *r], "--provider: cpu or cuda, not tpu"),
            "unknown option": ([*m, *o, "--jobs", "3", *r], "unknown option: --jobs"),
            "value missing": ([*m, *o, *r, "--per"], "--per needs a value"),
            "missing input": ([*m, *o, os.path.join(self.work, "nothing.wav")],
                              "no such file or folder: "),
            "same output twice": ([*m, *o, *r, other], "two inputs would give the same output"),
        }
        if not os.path.exists(SANDBOX):
            cases["no sandbox"] = ([*m, *o, "--sandbox", *r],
                                   "--sandbox: no ffmpeg-sandbox beside worker")
        for name, (args, message) in cases.items():
            with self.subTest(case=name):
                run = subprocess.run([script, *args], env=self.env(), capture_output=True,
                                     stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(f"worker-batch: {message}", run.stderr.decode())
        self.assertFalse(os.path.exists(self.out) and os.listdir(self.out))
        help_text = subprocess.run([script, "--help"], capture_output=True, check=True).stdout
        for option in ["--model", "--out", "--ffmpeg", "--per", "--shard", "--sshlogin", "--redo",
                       "--batch", "--provider", "--sandbox", "--from", "--null", "Exit status"]:
            self.assertIn(option.encode(), help_text)


@unittest.skipUnless(os.path.exists(SANDBOX), "no ffmpeg-sandbox beside the worker")
class Sandbox(harness.MediaTestCase):
    def test_runs_through_the_sandbox_give_the_same_transcripts(self):
        recordings = self.path("recordings")
        bs.write_recordings(recordings)
        bin_dir = bs.install_tools(self.path("bin"))
        out = self.path("out")
        env = dict(os.environ, TMPDIR=self.tmp, HOME=self.tmp)
        run = bs.run_batch(bin_dir, ["--model", bs.MODEL, "--out", out, "--per", str(PER),
                                     "--sandbox", recordings], env=env, cpus=bs.own_cpus()[:4])
        self.assertEqual(run.returncode, 1, run.stderr)
        for rel in bs.RECORDINGS:
            self.assertEqual(bs.read(os.path.join(out, rel + ".jsonl")),
                             bs.single_run(os.path.join(recordings, rel), PER).stdout)

    def test_a_cut_file_is_found_short_by_an_ffprobe_in_the_sandbox(self):
        # A folder of its own: the tools' lib/ goes beside their bin/.
        case = self.path("short")
        os.mkdir(case)
        mp3s = bs.write_mp3s(os.path.join(case, "mp3"), case)
        bin_dir = bs.install_tools(os.path.join(case, "bin"))
        out = os.path.join(case, "out")
        env = dict(os.environ, TMPDIR=self.tmp, HOME=self.tmp)
        run = bs.run_batch(bin_dir, ["--model", bs.MODEL, "--out", out, "--per", str(PER),
                                     "--sandbox", mp3s], env=env, cpus=bs.own_cpus()[:4])
        self.assertEqual(run.returncode, 0, run.stderr)
        bs.short_reasons(self, run.stderr, mp3s, ["cut.mp3", "damaged.mp3"])
        self.assertEqual(sorted(n for n in os.listdir(out) if n.endswith(".warn")),
                         ["cut.mp3.warn", "damaged.mp3.warn"])


if __name__ == "__main__":
    harness.main()
