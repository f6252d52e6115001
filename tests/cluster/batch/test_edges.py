"""worker-batch where new users tripped it: two commands over one --out, a
SIGKILL of the command, folders through links, --out as an input, commands
with different shares side by side, an --out that cannot be written or is
full, a wrong --model or --ffmpeg; and what such tools offer: a dry run,
progress without a terminal, a reason on each failed line with control
characters escaped, --version, --timeout, a joblog kept by a command with
nothing to do, the caption formats, and documents that say the same as
--help."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import batch_support as bs
import harness

SOURCE_DIR = bs.SOURCE_DIR
# The build's captions program, which the formats' case puts beside the worker.
CAPTIONS = os.environ["WORKER_CAPTIONS_BIN"]


tones = bs.tones


class Edges(bs.FourProcessorCase):

    def args(self, *extra, out=None, per=2, ffmpeg="ffmpeg-recording"):
        return ["--model", bs.MODEL, "--out", out or self.out, "--per", str(per),
                "--ffmpeg", os.path.join(self.bin, ffmpeg), *extra]

    def batch(self, *extra, inputs=None, env=None, cpus=None, **kwargs):
        return bs.run_batch(self.bin, [*self.args(*extra, **kwargs),
                                       *([self.inputs] if inputs is None else inputs)],
                            env=env or self.env(), cpus=cpus or self.cpus)

    def start(self, *extra, inputs=None, env=None, cpus=None, **kwargs):
        command = [os.path.join(self.bin, "worker-batch"), *self.args(*extra, **kwargs),
                   *([self.inputs] if inputs is None else inputs)]
        mask = cpus or self.cpus
        return subprocess.Popen(command, env=env or self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True,
                                preexec_fn=lambda: os.sched_setaffinity(0, mask))

    def test_two_commands_with_one_out_both_succeed(self):
        more = os.path.join(self.work, "more")
        for k in range(4):
            tones(os.path.join(more, f"m{k}.wav"))
        env = self.env(WRAPPER_DELAY="0.3")
        first = self.start(env=env)
        time.sleep(0.5)
        second = self.start(inputs=[more], env=env)
        for command in (first, second):
            _, stderr = command.communicate(timeout=120)
            self.assertEqual(command.returncode, 0, stderr)
            self.assertNotIn(b"failed:", stderr)
        bs.check_joblog(self, os.path.join(self.out, "joblog"))
        self.assertEqual(bs.read(os.path.join(self.out, "t0.wav.jsonl")), self.single.stdout)
        self.assertEqual(len([n for n in os.listdir(self.out) if n.endswith(".jsonl")]), 10)

    def test_sigkill_of_the_command_starts_nothing_new(self):
        many = os.path.join(self.work, "many")
        for k in range(12):
            tones(os.path.join(many, f"s{k:02}.wav"), count=3, seconds=2.0)
        for target in ("pid", "group"):
            with self.subTest(target=target):
                out = os.path.join(self.work, f"out-{target}")
                log = os.path.join(self.work, f"uses-{target}")
                command = self.start(out=out, inputs=[many], env=self.env(
                    WRAPPER_LOG=log, WRAPPER_ARGS="-re"), per=1)
                self.addCleanup(lambda pid=command.pid: [os.kill(p, signal.SIGKILL) for p in
                                                         bs.session_processes(pid)])
                bs.wait_until(lambda: len(bs.read_uses(log)) >= 1, 60)
                if target == "pid":
                    os.kill(command.pid, signal.SIGKILL)
                else:
                    os.killpg(command.pid, signal.SIGKILL)
                command.communicate(timeout=60)
                killed = time.time()
                # What runs may finish; nothing starts after the kill.
                bs.wait_until(lambda: not [p for p in bs.session_processes(command.pid)
                                           if bs.program(p) in ("ffmpeg", "worker")], 30)
                time.sleep(1)
                started = [u.start for u in bs.read_uses(log)]
                self.assertFalse([s for s in started if s > killed + 0.5], (killed, started))
                self.assertLess(len(started), 12)

    def test_a_stop_signal_after_gnu_parallel_has_ended_on_its_own_still_stops(self):
        # As when Slurm signals every process of the job, the command last:
        # GNU parallel and the jobs end on their TERM before the command has
        # had its own. The command must not take the ended runs for failures.
        many = os.path.join(self.work, "many")
        for k in range(8):
            tones(os.path.join(many, f"s{k}.wav"), count=3, seconds=2.0)
        command = self.start(inputs=[many], env=self.env(WRAPPER_ARGS="-re"), per=1)
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL)
                                 for p in bs.session_processes(command.pid)])
        bs.wait_until(lambda: any(bs.program(p) == "ffmpeg"
                                  for p in bs.session_processes(command.pid)), 60)
        others = [p for p in bs.session_processes(command.pid) if p != command.pid]
        parallel = [p for p in others if harness.stat_fields(p) and
                    int(harness.stat_fields(p)[1]) == command.pid]
        for pid in others:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        bs.wait_until(lambda: bs.program(parallel[0]) is None, 30)
        time.sleep(0.2)
        command.send_signal(signal.SIGTERM)
        _, stderr = command.communicate(timeout=60)
        self.assertEqual(command.returncode, 128 + signal.SIGTERM, stderr)
        self.assertNotIn(b" failed", stderr)

    def test_folders_through_links_and_folders_without_inputs(self):
        link = os.path.join(self.work, "linked")
        os.symlink(self.inputs, link)
        empty = os.path.join(self.work, "empty")
        os.mkdir(empty)
        run = self.batch(inputs=[link + "/"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(bs.summary(run.stderr), ["worker-batch: 6 done, 0 skipped, 0 failed"])
        self.assertEqual(bs.read(os.path.join(self.out, "t0.wav.jsonl")), self.single.stdout)
        run = self.batch(out=os.path.join(self.work, "out-empty"), inputs=[empty])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(f"worker-batch: no input found in {empty}".encode(), run.stderr)

    def test_out_as_an_input_folder_is_a_usage_error(self):
        folder = os.path.join(self.work, "folder")
        tones(os.path.join(folder, "a.wav"))
        link = os.path.join(self.work, "link")
        os.symlink(folder, link)
        for name, out, inputs in [("the same", folder, [folder]),
                                  ("with a dot", folder, [os.path.join(folder, ".")]),
                                  ("through a link", link, [folder])]:
            with self.subTest(case=name):
                run = self.batch(out=out, inputs=inputs)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(b"would be read as input", run.stderr)
        self.assertEqual(sorted(os.listdir(folder)), ["a.wav"])

    def test_commands_with_different_shares_and_masks_share_no_processor(self):
        env = self.env(WRAPPER_DELAY="0.3")
        logs = [os.path.join(self.work, f"uses{k}") for k in range(3)]
        c = self.cpus
        plans = [(2, c), (1, c), (1, c[1:3])]
        commands = [self.start(out=os.path.join(self.work, f"out{k}"), per=per, cpus=mask,
                               env=dict(env, WRAPPER_LOG=logs[k]))
                    for k, (per, mask) in enumerate(plans)]
        for command in commands:
            _, stderr = command.communicate(timeout=300)
            self.assertEqual(command.returncode, 0, stderr)
        uses = [use for log in logs for use in bs.read_uses(log)]
        self.assertEqual(len(uses), 18)
        bs.assert_disjoint_when_together(self, uses)

    def mounted(self, options):
        """A tmpfs of this case with these options, unmounted at the end."""
        if os.getuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        point = os.path.join(self.work, "mount")
        os.mkdir(point)
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", point], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", point])
        return point

    def test_an_out_that_cannot_be_written_is_a_usage_error(self):
        point = self.mounted("ro,size=64k")
        run = self.batch(out=point)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn(f"worker-batch: --out: cannot write in {point}".encode(), run.stderr)

    def test_a_full_out_keeps_every_reason(self):
        point = self.mounted("size=64k")
        # Full but for a few blocks: room for some files, not for every transcript.
        filler = os.path.join(point, "filler")
        try:
            with open(filler, "wb") as f:
                f.write(b"x" * (48 << 10))
        except OSError:
            pass
        run = self.batch(out=point)
        self.assertEqual(run.returncode, 1, run.stderr)
        failed = {line.split(": failed: ", 1)[1].split(": ", 1)[0]: line
                  for line in bs.summary(run.stderr)[1:]}
        self.assertTrue(failed, run.stderr)
        for name, line in failed.items():
            with self.subTest(line=line):
                self.assertRegex(line, r"\.wav: \S")
                if not bs.read(os.path.join(point, os.path.basename(name) + ".err")):
                    self.assertTrue(line.endswith("(its .err could not be written)"), line)

    def test_wrong_model_or_ffmpeg_is_one_usage_error(self):
        model = os.path.join(self.work, "model")
        shutil.copytree(bs.MODEL, model)
        os.remove(os.path.join(model, "tokens.txt"))
        cases = {"no tokens.txt": (["--model", model], "--model: no tokens.txt in "),
                 "no model folder": (["--model", os.path.join(self.work, "nothing")],
                                     "--model: not a folder: "),
                 "no ffmpeg": (["--ffmpeg", os.path.join(self.work, "no-ffmpeg")],
                               "--ffmpeg: no such program: ")}
        for name, (extra, message) in cases.items():
            with self.subTest(case=name):
                run = self.batch(*extra)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(f"worker-batch: {message}".encode(), run.stderr)
        self.assertFalse(os.path.exists(self.log))

    def test_dry_run_says_what_and_where_and_runs_nothing(self):
        run = self.batch("--dry-run")
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.decode().splitlines()
        self.assertRegex(lines[0], r"^worker-batch: would run 6 input\(s\) on this machine, 2 at a "
                                   r"time on shares of \d+,\d+, \d+,\d+$")
        self.assertEqual(lines[1:], [f"{self.inputs}/t{k}.wav -> {self.out}/t{k}.wav.jsonl"
                                     for k in range(6)])
        self.assertFalse(os.path.exists(self.log))
        self.assertFalse(os.path.exists(self.out) and os.listdir(self.out))

    def test_no_more_runs_at_once_than_the_memory_holds(self):
        # A model whose encoder is a terabyte (a sparse file: a dry run
        # loads nothing) beside a big file of another kind, which no run
        # loads and which does not count.
        model = os.path.join(self.work, "model")
        shutil.copytree(bs.MODEL, model)
        with open(os.path.join(model, "encoder.int8.onnx"), "r+b") as f:
            f.truncate(1 << 40)
        with open(os.path.join(model, "decoder.fp32.onnx"), "wb") as f:
            f.truncate(1 << 40)
        run = self.batch("--dry-run", "--model", model)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout.decode().splitlines()[0], r" on this machine, 1 at a time on ")
        need = (64 << 20) + int(1.5 * os.path.getsize(os.path.join(model, "encoder.int8.onnx")))
        self.assertIn(f"worker-batch: 1 run(s) at a time, not 2: the available memory holds no "
                      f"more (a run is taken to need ".encode(), run.stderr)
        self.assertGreaterEqual(int(re.search(rb"need (\d+) MiB", run.stderr).group(1)), need >> 20)
        # The small model: every share.
        run = self.batch("--dry-run")
        self.assertRegex(run.stdout.decode().splitlines()[0], r" on this machine, 2 at a time on ")
        self.assertEqual(run.stderr, b"")

    def test_progress_lines_without_a_terminal(self):
        run = self.batch("--progress", "0.2", env=self.env(WRAPPER_DELAY="0.5"))
        self.assertEqual(run.returncode, 0, run.stderr)
        progress = [line for line in run.stderr.decode().splitlines() if " ended: " in line]
        self.assertTrue(progress, run.stderr)
        for line in progress:
            self.assertRegex(line, r"^worker-batch: \d+ of 6 ended: \d+ done, 0 failed; "
                                   r"\d+%, \d+:\d\d elapsed(, about \d+:\d\d left)?$")

    def test_reasons_show_control_characters_escaped_and_errs_keep_them(self):
        # An ffmpeg whose message would retitle and clear a terminal.
        noisy = os.path.join(self.work, "noisy-ffmpeg")
        harness.write_script(noisy, "#!/bin/sh\nprintf 'bad \\033]0;owned\\007\\033[2J end\\n' >&2\n"
                                    "exit 1\n")
        run = self.batch("--ffmpeg", noisy, inputs=[os.path.join(self.inputs, "t0.wav")])
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertNotIn(b"\x1b", run.stderr)
        self.assertNotIn(b"\x07", run.stderr)
        line = bs.summary(run.stderr)[1]
        self.assertTrue(line.startswith(f"worker-batch: failed: {self.inputs}/t0.wav: "), line)
        self.assertIn("\\E]0;owned\\a\\E[2J end", line)
        self.assertIn(b"\x1b]0;owned\x07\x1b[2J end", bs.read(os.path.join(self.out, "t0.wav.err")))

    def test_version(self):
        run = subprocess.run([os.path.join(self.bin, "worker-batch"), "--version"],
                             capture_output=True, check=True)
        self.assertRegex(run.stdout.decode(), r"^worker-batch \d+\.\d+\.\d+\n$")

    def test_timeout_fails_the_run_with_its_reason(self):
        slow = os.path.join(self.work, "slow")
        tones(os.path.join(slow, "long.wav"), seconds=20.0)
        started = time.monotonic()
        run = self.batch("--timeout", "1", inputs=[os.path.join(slow, "long.wav")],
                         env=self.env(WRAPPER_ARGS="-re"))
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(bs.summary(run.stderr)[1],
                         f"worker-batch: failed: {slow}/long.wav: timed out after 1 s")
        self.assertIsNone(bs.read(os.path.join(self.out, "long.wav.jsonl")))
        self.assertEqual(bs.leftovers(self.out), [])

    def test_a_command_with_nothing_to_do_keeps_the_joblog(self):
        first = self.batch()
        self.assertEqual(first.returncode, 0, first.stderr)
        joblog = os.path.join(self.out, "joblog")
        before = bs.read(joblog)
        self.assertEqual(len(before.decode().splitlines()), 7)
        again = self.batch()
        self.assertEqual(bs.summary(again.stderr), ["worker-batch: 0 done, 6 skipped, 0 failed"])
        self.assertEqual(bs.read(joblog), before)

    def test_formats_beside_the_transcript_and_resumed_when_missing(self):
        bin_dir = os.path.join(self.work, "bin")
        shutil.copytree(self.bin, bin_dir, symlinks=True)
        shutil.copytree(os.path.join(os.path.dirname(self.bin), "lib"),
                        os.path.join(self.work, "lib"))
        os.symlink(CAPTIONS, os.path.join(bin_dir, "worker-captions"))
        rel = "t0.wav"
        args = ["--model", bs.MODEL, "--out", self.out, "--per", "2", "--format", "jsonl,srt,vtt,txt",
                os.path.join(self.inputs, rel)]
        run = bs.run_batch(bin_dir, args, env=self.env(), cpus=self.cpus)
        self.assertEqual(run.returncode, 0, run.stderr)
        jsonl = os.path.join(self.out, rel + ".jsonl")
        self.assertEqual(bs.read(jsonl), self.single.stdout)
        for fmt in ("srt", "vtt", "txt"):
            with self.subTest(format=fmt):
                expected = subprocess.run([CAPTIONS, "--format", fmt, jsonl], capture_output=True,
                                          check=True).stdout
                self.assertEqual(bs.read(os.path.join(self.out, f"{rel}.{fmt}")), expected)
        os.remove(os.path.join(self.out, rel + ".vtt"))
        again = bs.run_batch(bin_dir, args, env=self.env(), cpus=self.cpus)
        self.assertEqual(bs.summary(again.stderr), ["worker-batch: 1 done, 0 skipped, 0 failed"])
        self.assertTrue(os.path.exists(os.path.join(self.out, rel + ".vtt")))
        self.assertEqual(bs.leftovers(self.out), [])


class Documents(unittest.TestCase):
    def test_every_option_of_help_is_in_the_manual_and_its_synopsis(self):
        help_text = subprocess.run([bs.SCRIPT, "--help"], capture_output=True, check=True,
                                   text=True).stdout
        options = set(re.findall(r"^  (--[a-z-]+)", help_text, re.M))
        self.assertGreater(len(options), 15)
        with open(os.path.join(SOURCE_DIR, "packaging", "worker-batch.1")) as f:
            manual = f.read().replace("\\-", "-")
        synopsis = manual.split(".SH SYNOPSIS", 1)[1].split(".SH DESCRIPTION", 1)[0]
        for option in sorted(options):
            with self.subTest(option=option):
                self.assertTrue(option in manual, "not in the manual")
                if option not in ("--help", "--version"):
                    self.assertTrue(option in synopsis, "not in the synopsis")

    def test_the_readmes_shell_examples_parse(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        section = readme.split("## Many files at once", 1)[1].split("## GPU", 1)[0]
        blocks = re.findall(r"((?:^    .*\n)+)", section, re.M)
        # Its output, which begins with "worker-batch:", is no command.
        commands = [b for b in blocks if re.search(r"^    (\S+=\S+ \\\n)?\s*(find|worker-batch(?!:)|"
                                                     r"sbatch|PARALLEL_SSH)", b, re.M)]
        self.assertGreaterEqual(len(commands), 4)
        for block in commands:
            with self.subTest(block=block):
                text = re.sub(r"^    ", "", block, flags=re.M)
                run = subprocess.run(["bash", "-n"], input=text, capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stderr)

    def test_the_sbatch_example_and_the_readme_ask_for_the_same_processors(self):
        with open(os.path.join(SOURCE_DIR, "examples", "transcribe.sbatch")) as f:
            example = set(re.findall(r"--cpus-per-task=(\d+)", f.read()))
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = set(re.findall(r"--cpus-per-task=(\d+)", f.read()))
        self.assertEqual(len(example), 1, example)
        self.assertEqual(readme, example)


if __name__ == "__main__":
    harness.main()
