#!/usr/bin/python3
"""worker-serve's figures, with the programs that scripts/setup installed
into dist/bin and the generated tone model:

- throughput: a folder of clips sent by 1, 4 and 16 clients at once (each
  client one request after another), against worker-batch over the same
  folder, in interleaved rounds;
- the latency from a streamed request to its first event on a 10-minute
  file, against the worker's own time to its first transcript line on the
  same processors, interleaved;
- the server's own cost per request: one request at a time of a short clip
  against the worker run alone on the same processor, interleaved pairs.

    bench/tools/serve_bench.py [--clips N] [--rounds N] [--pairs N]

Prints Markdown. ffmpeg runs without its sandbox on both sides here: the
sandbox's cost is measured in its own section."""

import argparse
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
import make_tones  # noqa: E402  (found above)
import tables  # noqa: E402  (beside this file)

DIST = os.path.join(ROOT, "dist", "bin")
MODEL = os.path.join(ROOT, "build", "test-models", "tdt")
FFMPEG = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
CLIENTS = (1, 4, 16)
BOUNDARY = "serve-bench"


def load_average():
    """The three load averages of /proc/loadavg (batch_runs.uptime is the uptime program's line)."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def form(path, fields=()):
    with open(path, "rb") as f:
        data = f.read()
    parts = [f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
             for k, v in fields]
    parts.append(f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="file"; '
                 f'filename="a.wav"\r\n\r\n'.encode() + data + f"\r\n--{BOUNDARY}--\r\n".encode())
    return b"".join(parts)


class Server:
    def __init__(self, *args, cpus=None):
        self.log = tempfile.TemporaryFile()
        pinned = ["taskset", "-c", cpus] if cpus else []
        self.process = subprocess.Popen(
            [*pinned, os.path.join(DIST, "worker-serve"), "--model", f"tdt={MODEL}", "--port", "0",
             "--no-sandbox", "--queue", "1000", *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 60
        while True:
            self.log.seek(0)
            found = re.search(rb"listening on http://127\.0\.0\.1:(\d+)", self.log.read())
            if found:
                self.port = int(found.group(1))
                return
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("worker-serve did not start")
            time.sleep(0.02)

    def post(self, body, first_event=False):
        """Seconds to the whole answer, or to its first event."""
        started = time.monotonic()
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        try:
            connection.request("POST", "/v1/audio/transcriptions", body=body,
                               headers={"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"})
            response = connection.getresponse()
            if response.status != 200:
                raise SystemExit(f"status {response.status}: {response.read()[:300]!r}")
            if first_event:
                line = response.readline()
                assert line.startswith(b"data: "), line
                seconds = time.monotonic() - started
                response.read()
                return seconds
            response.read()
            return time.monotonic() - started
        finally:
            connection.close()

    def stop(self):
        self.process.terminate()
        self.process.wait(60)


def clients_wall(server, bodies, clients):
    pending = list(bodies)
    lock = threading.Lock()

    def client():
        while True:
            with lock:
                if not pending:
                    return
                body = pending.pop()
            server.post(body)
    threads = [threading.Thread(target=client) for _ in range(clients)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - started


def batch_wall(folder, scratch):
    out = tempfile.mkdtemp(dir=scratch)
    started = time.monotonic()
    subprocess.run([os.path.join(DIST, "worker-batch"), "--model", MODEL, "--ffmpeg", FFMPEG,
                    "--out", out, folder], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - started
    shutil.rmtree(out)
    return seconds


def worker_alone(path, cpus, first_line=False):
    started = time.monotonic()
    process = subprocess.Popen(["taskset", "-c", cpus, os.path.join(DIST, "worker"), "--model",
                                MODEL, "--ffmpeg", FFMPEG, path], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seconds = None
    for line in process.stdout:
        if first_line and line != b'{"ready":true}\n':
            seconds = time.monotonic() - started
            break
    process.stdout.read()
    process.wait()
    return seconds if first_line else time.monotonic() - started


def spread(values, scale=1.0, digits=2):
    """tables.spread of the values times scale (milliseconds from seconds)."""
    return tables.spread([v * scale for v in values], digits)


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--clips", type=int, default=128)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--pairs", type=int, default=20)
    args = parser.parse_args(argv)
    cpus = sorted(os.sched_getaffinity(0))
    scratch = tempfile.mkdtemp(prefix="serve-bench-")
    try:
        print(f"worker-serve on {len(cpus)} processors, tone model `tdt`; `uptime` "
              f"load {load_average()} at the start.\n")
        folder = os.path.join(scratch, "clips")
        os.makedirs(folder)
        for k in range(args.clips):
            make_tones.write_tones(os.path.join(folder, f"clip{k:03}.wav"),
                                   make_tones.even_schedule(6)[0], 4.0)
        bodies = [form(os.path.join(folder, n)) for n in sorted(os.listdir(folder))]
        server = Server()
        rows = {c: [] for c in CLIENTS}
        batch = []
        for _ in range(args.rounds):
            for c in CLIENTS:
                rows[c].append(clients_wall(server, bodies, c))
                if c == CLIENTS[-1]:
                    batch.append(batch_wall(folder, scratch))
        server.stop()
        print(f"### Throughput: {args.clips} clips of 4 s\n")
        print("| command | wall s | this / worker-batch |\n|---|---|---|")
        print(f"| worker-batch (no `--per`) | {spread(batch)} | 1.00 |")
        for c in CLIENTS:
            ratio = [a / b for a, b in zip(rows[c], batch)]
            print(f"| worker-serve, {c} clients | {spread(rows[c])} | {spread(ratio)} |")
        print()

        long_wav = os.path.join(scratch, "ten-minutes.wav")
        make_tones.write_tones(long_wav, make_tones.even_schedule(900)[0], 600.0)
        share = ",".join(str(c) for c in cpus[:4])
        # The server on those processors alone: its one share is the
        # worker's.
        server = Server("--per", "4", cpus=share)
        body = form(long_wav, [("stream", "true")])
        served, alone = [], []
        for _ in range(args.rounds):
            served.append(server.post(body, first_event=True))
            alone.append(worker_alone(long_wav, share, first_line=True))
        server.stop()
        print("### First streamed event on a 10-minute file, shares of 4 processors\n")
        print("| what | seconds |\n|---|---|")
        print(f"| worker alone, to its first transcript line | {spread(alone)} |")
        print(f"| worker-serve, request to its first event (upload of "
              f"{len(body) >> 20} MiB included) | {spread(served)} |\n")

        clip = os.path.join(folder, "clip000.wav")
        # The server and its one share on the processor the worker alone
        # gets: what the server adds, it adds there.
        one = str(cpus[-1])
        server = Server("--per", "1", cpus=one)
        body = form(clip)
        own, run_alone, run_served = [], [], []
        for _ in range(args.pairs):
            s = server.post(body)
            a = worker_alone(clip, one)
            run_served.append(s)
            run_alone.append(a)
            own.append(s - a)
        server.stop()
        print("### Own cost per request: a 4 s clip, one request at a time\n")
        print("| what | ms |\n|---|---|")
        print(f"| worker alone (taskset, 1 processor) | {spread(run_alone, 1000, 1)} |")
        print(f"| worker-serve on that processor, request to answer | "
              f"{spread(run_served, 1000, 1)} |")
        print(f"| difference, pair by pair | {spread(own, 1000, 1)} |\n")
        print(f"`uptime` load {load_average()} at the end.")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
