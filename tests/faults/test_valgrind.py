"""End-to-end cases under valgrind memcheck: no error and no leak of the
program's own (valgrind.supp holds what the engine loses by itself).

Valgrind runs the engine some 20 times slower and a model load alone takes
it about ten seconds, so this is a representative set on short media rather
than the whole end-to-end suite: every decoding path (one window at a time,
a batch in one engine call, worker threads where the machine has the
processors) and every kind of failure. The whole suite runs under valgrind
with the command in valgrind_worker."""

import concurrent.futures
import glob
import os
import shutil
import subprocess

import harness
import make_tones

import faults_support as fs

HERE = os.path.dirname(os.path.abspath(__file__))


class UnderValgrind(harness.MediaTestCase):
    def run_case(self, name, args, cpus, stdout):
        logs = os.path.join(self.tmp, "logs", name.replace(" ", "-"))
        env = dict(os.environ, WORKER_REAL_BIN=harness.WORKER, WORKER_VALGRIND_LOGS=logs)
        cmd = [os.path.join(HERE, "valgrind_worker"), *args]
        if cpus is not None:
            cmd = ["taskset", "-c", cpus] + cmd
        completed = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=subprocess.PIPE, env=env, timeout=900)
        reports = []
        for log in sorted(glob.glob(os.path.join(logs, "*.log"))):
            with open(log, errors="replace") as f:
                # "==pid==" lines are errors and leaks; "--pid--" lines are
                # notes, such as a system call valgrind does not know.
                reports += [line for line in f if line.startswith("==")]
        return completed, "".join(reports)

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
        plain = ["--model", os.path.join(harness.MODELS, "plain")]
        ffmpeg = ["--ffmpeg", harness.FFMPEG]
        # name: (arguments, cpus, standard output, status, report, lines at least)
        cases = {
            "windows one at a time": (plain + ffmpeg + ["--start", "0.5", short], fs.ONE_CPU,
                                      subprocess.PIPE, 0, None, 2),
            "a batch in one call": (["--model", os.path.join(harness.MODELS, "tdt")] + ffmpeg
                                    + ["--batch", "4", seventy], fs.ONE_CPU, subprocess.PIPE, 0,
                                    None, 2),
            "this machine's plan": (plain + ffmpeg + [seventy], None, subprocess.PIPE, 0, None, 2),
            "input shorter than a window": (plain + ffmpeg + [tiny], None, subprocess.PIPE, 0,
                                            None, 1),
            "input missing": (plain + ffmpeg + [self.path("none.wav")], None, subprocess.PIPE, 1,
                              "error: ffmpeg failed: ", 1),
            "ffmpeg missing": (plain + ["--ffmpeg", self.path("no-ffmpeg"), short], None,
                               subprocess.PIPE, 1,
                               "error: start ffmpeg: No such file or directory (os error 2)", 1),
            "model refused": (["--model", refused] + ffmpeg + [short], None, subprocess.PIPE, 1,
                              f"error: failed to load model from {refused}", 0),
            "bad option": (plain + ffmpeg + ["--batch", "x", short], None, subprocess.PIPE, 1,
                           "error: --batch: invalid digit found in string", 0),
            "reader gone": (plain + ffmpeg + [short], None, write_end, 1,
                            "error: Broken pipe (os error 32)", 0),
        }
        workers = max(1, min(4, len(os.sched_getaffinity(0))))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            futures = {name: pool.submit(self.run_case, name, args, cpus, stdout)
                       for name, (args, cpus, stdout, *_) in cases.items()}
            for name, (_, _, _, status, report, lines) in cases.items():
                with self.subTest(name):
                    completed, reports = futures[name].result()
                    self.assertEqual(reports, "", "valgrind reports")
                    self.assertEqual(completed.returncode, status, completed.stderr)
                    if completed.stdout is not None:
                        self.assertGreaterEqual(len(fs.check_lines(self, completed.stdout)), lines)
                    if report is None:
                        self.assertEqual(completed.stderr, b"")
                    else:
                        text = completed.stderr.decode("utf-8", "replace").rstrip("\n")
                        self.assertTrue(text.split("\n")[-1].startswith(report), text)
        os.close(write_end)


if __name__ == "__main__":
    harness.main()
