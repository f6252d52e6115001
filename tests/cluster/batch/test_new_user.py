"""worker-batch as a new user tried it, each case one thing that went wrong:
names near a file name's limit, a recording replaced under its name, two
commands over one --out, formats asked for after the transcripts, a video
without audio, a stop that tells what it had done, a folder left by a killed
command with nothing else to do, a dry run of fewer inputs than shares, a
machine of --sshlogin without worker-batch, and damaged or cut MP3s whose
transcripts end early."""

import os
import re
import shutil
import signal
import subprocess
import time

import batch_support as bs
import harness

# The build's captions program, put beside the worker where a case needs it.
CAPTIONS = os.environ["WORKER_CAPTIONS_BIN"]


tones = bs.tones


class NewUser(bs.FourProcessorCase):
    input_count = 4

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The captions program beside the worker, as installed.
        os.symlink(CAPTIONS, os.path.join(cls.bin, "worker-captions"))

    def args(self, *extra, out=None):
        return ["--model", bs.MODEL, "--out", out or self.out, "--per", "2",
                "--ffmpeg", os.path.join(self.bin, "ffmpeg-recording"), *extra]

    def batch(self, *extra, inputs=None, env=None):
        return bs.run_batch(self.bin, [*self.args(*extra),
                                       *([self.inputs] if inputs is None else inputs)],
                            env=env or self.env(), cpus=self.cpus, timeout=120)

    def start(self, *extra, inputs=None, env=None):
        command = subprocess.Popen(
            [os.path.join(self.bin, "worker-batch"), *self.args(*extra),
             *([self.inputs] if inputs is None else inputs)], env=env or self.env(),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True, preexec_fn=lambda: os.sched_setaffinity(0, self.cpus))
        self.addCleanup(self.end, command)
        return command

    def end(self, command):
        bs.kill_all(command.pid)
        command.communicate()

    def test_names_near_the_file_name_limit(self):
        # 247 bytes: its .jsonl fits in 255, its hidden temporary name did not.
        folder = os.path.join(self.work, "long")
        os.mkdir(folder)
        name = "会" * 81 + ".wav"
        shutil.copy(os.path.join(self.inputs, "t0.wav"), os.path.join(folder, name))
        run = self.batch(inputs=[folder])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(bs.read(os.path.join(self.out, name + ".jsonl")), self.single.stdout)
        self.assertEqual(bs.leftovers(self.out), [])

    def test_a_recording_replaced_under_its_name_is_done_again(self):
        path = os.path.join(self.work, "talk.wav")
        shutil.copy(os.path.join(self.inputs, "t0.wav"), path)
        self.assertEqual(self.batch(inputs=[path]).returncode, 0)
        # Its transcript made an hour ago, the recording replaced since.
        hour_ago = time.time() - 3600
        os.utime(os.path.join(self.out, "talk.wav.jsonl"), (hour_ago, hour_ago))
        tones(path, count=7, seconds=5.0)
        again = self.batch(inputs=[path])
        self.assertEqual(bs.summary(again.stderr), ["worker-batch: 1 done, 0 skipped, 0 failed"])
        self.assertEqual(bs.read(os.path.join(self.out, "talk.wav.jsonl")),
                         bs.single_run(path, 2).stdout)
        # Not newer than its transcript any more: skipped.
        third = self.batch(inputs=[path])
        self.assertEqual(bs.summary(third.stderr), ["worker-batch: 0 done, 1 skipped, 0 failed"])

    def test_two_commands_over_one_out_decode_each_input_once(self):
        env = self.env(WRAPPER_DELAY="0.5")
        first = self.start(env=env)
        time.sleep(0.3)
        second = self.start(env=env)
        done = 0
        for command in (first, second):
            _, stderr = command.communicate(timeout=120)
            self.assertEqual(command.returncode, 0, stderr)
            counts = re.fullmatch(r"worker-batch: (\d+) done, (\d+) skipped, 0 failed",
                                  bs.summary(stderr)[0])
            self.assertEqual(int(counts.group(1)) + int(counts.group(2)), 4)
            done += int(counts.group(1))
        # Each summary says what its own command did.
        self.assertEqual(done, 4)
        self.assertEqual(sorted(os.path.basename(u.input) for u in bs.read_uses(self.log)),
                         [f"t{k}.wav" for k in range(4)])
        self.assertEqual(bs.read(os.path.join(self.out, "t0.wav.jsonl")), self.single.stdout)

    def test_formats_asked_for_later_are_made_from_the_transcripts(self):
        self.assertEqual(self.batch().returncode, 0)
        decoded = len(bs.read_uses(self.log))
        run = self.batch("--format", "srt,txt")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(bs.read_uses(self.log)), decoded, "transcribed again")
        jsonl = os.path.join(self.out, "t0.wav.jsonl")
        for fmt in ("srt", "txt"):
            with self.subTest(format=fmt):
                expected = subprocess.run([CAPTIONS, "--format", fmt, jsonl],
                                          capture_output=True, check=True).stdout
                self.assertEqual(bs.read(os.path.join(self.out, f"t0.wav.{fmt}")), expected)
        self.assertEqual(bs.read(jsonl), self.single.stdout)

    def test_a_video_without_audio_says_so(self):
        video = os.path.join(self.work, "silent film.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=d=1:s=64x64",
                        "-c:v", "mpeg4", video], check=True, timeout=60)
        run = self.batch(inputs=[video])
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(bs.summary(run.stderr)[1],
                         f"worker-batch: failed: {video}: no audio stream in the input")
        # The worker's own report stays whole in the .err.
        self.assertIn(b"\nerror: ffmpeg failed: ", b"\n" + bs.read(
            os.path.join(self.out, "silent film.mp4.err")))

    def test_a_stop_tells_what_was_done(self):
        command = self.start(env=self.env(WRAPPER_ARGS="-re"))
        bs.wait_until(lambda: len([p for p in bs.session_processes(command.pid)
                                   if bs.program(p) == "ffmpeg"]) >= 2, 60)
        os.kill(command.pid, signal.SIGINT)
        _, stderr = command.communicate(timeout=60)
        self.assertEqual(command.returncode, 128 + signal.SIGINT, stderr)
        self.assertRegex(stderr.decode(),
                         r"worker-batch: stopped by SIGINT: 0 done, 0 with a .err, 4 not run\n$")

    def test_what_a_killed_command_left_goes_with_the_next_command_even_with_nothing_to_do(self):
        self.assertEqual(self.batch().returncode, 0)
        run_dir = os.path.join(self.out, ".worker-batch-run.abcd1234")
        os.mkdir(run_dir)
        part = os.path.join(self.out, ".t0.wav.jsonl.abcd1234.part")
        with open(part, "w"):
            pass
        old = time.time() - 3600
        for path in (part, run_dir):
            os.utime(path, (old, old))
        again = self.batch()
        self.assertEqual(bs.summary(again.stderr), ["worker-batch: 0 done, 4 skipped, 0 failed"])
        self.assertEqual(bs.leftovers(self.out), [])

    def test_a_model_that_does_not_load_stops_the_command_early(self):
        model = os.path.join(self.work, "model")
        shutil.copytree(bs.MODEL, model)
        for name in os.listdir(model):
            if name.startswith("encoder"):
                with open(os.path.join(model, name), "wb") as f:
                    f.write(b"not a network\n" * 64)
        many = os.path.join(self.work, "many")
        os.mkdir(many)
        for k in range(40):
            shutil.copy(os.path.join(self.inputs, "t0.wav"), os.path.join(many, f"{k:02}.wav"))
        run = bs.run_batch(self.bin, ["--model", model, "--out", self.out, "--per", "1", many],
                           env=self.env(), cpus=self.cpus, timeout=120)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(b"worker-batch: no more runs started: the model did not load\n", run.stderr)
        lines = bs.summary(run.stderr)
        counts = re.fullmatch(r"worker-batch: 0 done, 0 skipped, (\d+) failed, (\d+) not run",
                              lines[0])
        self.assertTrue(counts, lines[0])
        failed, not_run = int(counts.group(1)), int(counts.group(2))
        self.assertEqual(failed + not_run, 40)
        self.assertGreater(not_run, 0)
        self.assertEqual(len(lines), 1 + failed)
        for line in lines[1:]:
            self.assertIn(": failed to load model from ", line)
        self.assertEqual(len([n for n in os.listdir(self.out) if n.endswith(".err")]), failed)
        self.assertEqual(bs.leftovers(self.out), [])

    def test_a_dry_run_of_fewer_inputs_than_shares(self):
        run = self.batch("--dry-run", inputs=[os.path.join(self.inputs, "t0.wav")])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout.decode().splitlines()[0],
                         r"^worker-batch: would run 1 input\(s\) on this machine, 1 at a time on "
                         r"shares of \d+,\d+$")

    def test_inputs_chosen_by_pattern_keep_their_folders(self):
        folder = os.path.join(self.work, "chosen")
        for rel in ("interview.wav", "notes.txt", "a/interview.wav", "drafts/take.wav"):
            os.makedirs(os.path.dirname(os.path.join(folder, rel)), exist_ok=True)
            shutil.copy(os.path.join(self.inputs, "t0.wav"), os.path.join(folder, rel))
        run = self.batch("--dry-run", "--include", "*.wav", "--exclude=drafts/*",
                         inputs=[folder])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.decode().splitlines()[1:],
                         [f"{folder}/{rel} -> {self.out}/{rel}.jsonl"
                          for rel in ("a/interview.wav", "interview.wav")])

    def test_options_written_with_an_equals_sign(self):
        run = bs.run_batch(self.bin, [f"--model={bs.MODEL}", f"--out={self.out}", "--per=2",
                                      "--dry-run", os.path.join(self.inputs, "t0.wav")],
                           env=self.env(), cpus=self.cpus, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b"would run 1 input(s)", run.stdout)
        wrong = bs.run_batch(self.bin, ["--redo=yes", "--model", bs.MODEL, "x"], env=self.env())
        self.assertEqual(wrong.returncode, 2)
        self.assertIn(b"unknown option: --redo=yes", wrong.stderr)

    def test_a_machine_without_worker_batch_is_left_out_with_its_shells_words(self):
        ssh = os.path.join(self.work, "ssh")
        harness.write_script(ssh, "#!/bin/sh\necho 'bash: line 1: worker-batch: command not "
                                  "found' >&2\nexit 127\n")
        run = bs.run_batch(self.bin, [*self.args("--sshlogin", "gamma", "--dry-run"),
                                      self.inputs], env=self.env(PARALLEL_SSH=ssh), timeout=60)
        self.assertIn(b"worker-batch: left out gamma: no answer to worker-batch --probe there: "
                      b"bash: line 1: worker-batch: command not found\n", run.stderr)
        self.assertTrue(re.search(rb"no machine of --sshlogin answered", run.stderr), run.stderr)

    def mp3s(self):
        return bs.write_mp3s(os.path.join(self.work, "mp3"), self.work)

    def test_a_damaged_or_cut_file_is_done_with_a_warning_until_a_whole_one_replaces_it(self):
        folder = self.mp3s()
        run = self.batch(inputs=[folder])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(bs.summary(run.stderr)[0],
                         "worker-batch: 3 done, 0 skipped, 0 failed, 2 short")
        reasons = bs.short_reasons(self, run.stderr, folder, ["cut.mp3", "damaged.mp3"])
        for name, reason in reasons.items():
            # Kept beside its transcript.
            self.assertEqual(bs.read(os.path.join(self.out, name + ".warn")).decode(),
                             f"worker-batch: {reason}\n")
            self.assertIsNotNone(bs.read(os.path.join(self.out, name + ".jsonl")))
        self.assertIsNone(bs.read(os.path.join(self.out, "whole.mp3.warn")))
        # Replaced by a whole recording: done again, and the warning goes.
        shutil.copy(os.path.join(folder, "whole.mp3"), os.path.join(folder, "cut.mp3"))
        again = self.batch(inputs=[folder])
        self.assertEqual(bs.summary(again.stderr), ["worker-batch: 1 done, 2 skipped, 0 failed"])
        self.assertIsNone(bs.read(os.path.join(self.out, "cut.mp3.warn")))
        self.assertIsNotNone(bs.read(os.path.join(self.out, "damaged.mp3.warn")))

    def test_without_ffprobe_the_check_is_off_with_one_notice(self):
        folder = self.mp3s()
        path = harness.path_without(os.path.join(self.work, "path-without-ffprobe"), "ffprobe")
        run = self.batch(inputs=[folder], env=self.env(PATH=path))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(run.stderr.decode().startswith(
            "worker-batch: no ffprobe beside --ffmpeg or on PATH: the duration check is off\n"),
            run.stderr)
        self.assertEqual(run.stderr.decode().count("ffprobe"), 1)
        self.assertEqual(bs.summary(run.stderr), ["worker-batch: 3 done, 0 skipped, 0 failed"])

    def test_the_duration_check_runs_in_the_sandbox_and_is_off_by_option(self):
        folder = self.mp3s()
        sandboxed = bs.stand_in_sandbox(self.bin, os.path.join(self.work, "sandboxed"))
        # (options, tools, the sandbox's log: probes and runs of ffmpeg)
        probe = f"probe {shutil.which('ffprobe')}"
        ffmpeg = os.path.join(self.bin, "ffmpeg-recording")
        cases = [(["--no-duration-check"], self.bin, []),
                 (["--sandbox"], sandboxed, [probe] * 3 + [ffmpeg] * 3),
                 (["--sandbox", "--no-duration-check"], sandboxed, [ffmpeg] * 3)]
        for k, (options, bin_dir, log) in enumerate(cases):
            with self.subTest(options=options):
                out = os.path.join(self.work, f"out{k}")
                sandbox_log = os.path.join(self.work, f"sandbox{k}")
                run = bs.run_batch(bin_dir, [*self.args(*options, out=out), folder],
                                   env=self.env(SANDBOX_LOG=sandbox_log),
                                   cpus=self.cpus, timeout=120)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(sorted((bs.read(sandbox_log) or b"").decode().splitlines()),
                                 sorted(log))
                warned = sorted(n for n in os.listdir(out) if n.endswith(".warn"))
                if "--no-duration-check" in options:
                    self.assertEqual(bs.summary(run.stderr),
                                     ["worker-batch: 3 done, 0 skipped, 0 failed"])
                    self.assertEqual(warned, [])
                else:
                    bs.short_reasons(self, run.stderr, folder, ["cut.mp3", "damaged.mp3"])
                    self.assertEqual(warned, ["cut.mp3.warn", "damaged.mp3.warn"])


if __name__ == "__main__":
    harness.main()
