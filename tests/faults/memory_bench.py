#!/usr/bin/python3
"""Peak resident memory of the worker on tone recordings of three minutes,
thirty minutes and three hours, with the same thread plan.

    PYTHONPATH=tests/tools:tests/e2e tests/faults/memory_bench.py [--worker dist/bin/worker]
        [--models build/test-models] [--cpus 0] [--minutes 3,30,180]

The recordings are the long-input test's (tests/faults/long_media.py); the
model is the generated tone model (build the test_models target first). The
figure is the kernel's maximum resident set size of the worker, as
/usr/bin/time -v reports it; it includes ffmpeg only where ffmpeg was larger.
--cpus is handed to taskset; the default, one processor, gives plan (1, 1).
The bench's memory section (bench/tools/run_benchmarks.py) measures the same
on the bench recordings with all processors.
"""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker", default=os.path.join(ROOT, "dist", "bin", "worker"))
    parser.add_argument("--models", default=os.path.join(ROOT, "build", "test-models"))
    parser.add_argument("--cpus", default="0")
    parser.add_argument("--minutes", default="3,30,180")
    args = parser.parse_args()

    os.environ.setdefault("WORKER_BIN", os.path.abspath(args.worker))
    os.environ.setdefault("WORKER_TEST_MODELS_DIR", os.path.abspath(args.models))
    # The test helpers read the variables above when they are imported.
    import long_media

    print(f"{'input':>12} {'peak RSS KiB':>13} {'seconds':>8} {'lines':>6}")
    with tempfile.TemporaryDirectory(prefix="worker-memory-") as tmp:
        for minutes in (float(m) for m in args.minutes.split(",")):
            wav = os.path.join(tmp, "input.wav")
            long_media.write_long_wav(wav, minutes * 60, tmp)
            out = os.path.join(tmp, "out.jsonl")
            began = time.monotonic()
            status, stderr, peak = long_media.run_measured([wav], out, cpus=args.cpus)
            seconds = time.monotonic() - began
            os.unlink(wav)
            if status != 0:
                sys.exit(f"the worker failed on {minutes} minutes: {stderr.decode()}")
            with open(out, "rb") as f:
                lines = f.read().count(b"\n")
            print(f"{minutes:>8g} min {peak:>13} {seconds:>8.1f} {lines:>6}")


if __name__ == "__main__":
    main()
