"""End-to-end cases under valgrind memcheck: no error and no leak of the
program's own (valgrind.supp holds what the engine loses by itself).

Valgrind runs the engine some 20 times slower and a model load alone takes
it about ten seconds, so this is a representative set on short media rather
than the whole end-to-end suite: every decoding path (one window at a time,
a batch in one engine call, worker threads where the machine has the
processors) and every kind of failure. The whole suite runs under valgrind
with the command in valgrind_worker."""

import concurrent.futures
import functools
import glob
import os
import shutil
import subprocess

import harness
import make_tones

import faults_support as fs

HERE = os.path.dirname(os.path.abspath(__file__))
# The worker's command line, run under valgrind in its place.
command = functools.partial(harness.worker_command, binary=os.path.join(HERE, "valgrind_worker"))


class UnderValgrind(harness.MediaTestCase):
    def run_case(self, name, cmd, stdout):
        logs = os.path.join(self.tmp, "logs", name.replace(" ", "-"))
        env = dict(os.environ, WORKER_REAL_BIN=harness.WORKER, WORKER_VALGRIND_LOGS=logs)
        run = harness.Run(subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=stdout,
                                         stderr=subprocess.PIPE, env=env, timeout=900))
        reports = []
        for log in sorted(glob.glob(os.path.join(logs, "*.log"))):
            with open(log, errors="replace") as f:
                # "==pid==" lines are errors and leaks; "--pid--" lines are
                # notes, such as a system call valgrind does not know.
                reports += [line for line in f if line.startswith("==")]
        return run, "".join(reports)

    def test_cases(self):
        seventy = self.path("seventy.wav")
        make_tones.write_tones(seventy, make_tones.even_schedule(110)[0], 70.0)
        short = self.path("short.wav")
        make_tones.write_tones(short, make_tones.even_schedule(4)[0], 3.0)
        refused = self.path("refused-model")
        os.mkdir(refused)
        for network in ("encoder", "decoder", "joiner"):
            with open(os.path.join(refused, f"{network}.onnx"), "w") as f:
                f.write("not a network\n")
        shutil.copy(os.path.join(harness.MODELS, "plain", "tokens.txt"), refused)
        tiny = self.path("tiny.wav")
        make_tones.write_tones(tiny, [], 0.05)
        read_end, write_end = os.pipe()
        os.close(read_end)
        # name: (command, standard output, status, report, lines at least). The
        # refused model is named by its absolute path, which os.path.join keeps.
        cases = {
            "windows one at a time": (command(["--start", "0.5", short], cpus=harness.ONE_CPU),
                                      subprocess.PIPE, 0, None, 2),
            "a batch in one call": (command(["--batch", "4", seventy], model="tdt",
                                            cpus=harness.ONE_CPU), subprocess.PIPE, 0, None, 2),
            "this machine's plan": (command([seventy]), subprocess.PIPE, 0, None, 2),
            "input shorter than a window": (command([tiny]), subprocess.PIPE, 0, None, 1),
            "input missing": (command([self.path("none.wav")]), subprocess.PIPE, 1,
                              "error: ffmpeg failed: ", 1),
            "ffmpeg missing": (command([short], ffmpeg=self.path("no-ffmpeg")), subprocess.PIPE, 1,
                               "error: start ffmpeg: No such file or directory (os error 2)", 1),
            "model refused": (command([short], model=refused), subprocess.PIPE, 1,
                              f"error: failed to load model from {refused}", 0),
            "bad option": (command(["--batch", "x", short]), subprocess.PIPE, 1,
                           "error: --batch: invalid digit found in string", 0),
            "reader gone": (command([short]), write_end, 1, "error: Broken pipe (os error 32)", 0),
        }
        workers = max(1, min(4, len(os.sched_getaffinity(0))))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            futures = {name: pool.submit(self.run_case, name, cmd, stdout)
                       for name, (cmd, stdout, *_) in cases.items()}
            for name, (_, _, status, report, lines) in cases.items():
                with self.subTest(name):
                    run, reports = futures[name].result()
                    self.assertEqual(reports, "", "valgrind reports")
                    self.assertEqual(run.status, status, run.stderr)
                    if run.stdout is not None:
                        self.assertGreaterEqual(len(fs.check_lines(self, run.stdout)), lines)
                    if report is None:
                        self.assertEqual(run.stderr, b"")
                    else:
                        self.assertTrue(run.report.startswith(report), run.stderr)
        os.close(write_end)


if __name__ == "__main__":
    harness.main()
