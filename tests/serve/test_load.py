"""worker-serve under load: 200 requests at once of short clips, from a load
generator of the test's own with a bound on each request's time; every
answer correct or a 429 with Retry-After, the queue's bound held, the
server's memory bounded and nothing left behind. And the systemd unit,
checked with systemd-analyze verify against the server under test."""

import json
import os
import shutil
import subprocess
import threading
import time
import unittest

import harness

import serve_support as ss

CLIENTS = 200
QUEUE = 6
# The server's own peak resident memory under the load: Python with aiohttp
# takes about 40 MiB; each request in flight a little.
SERVER_PEAK_BYTES = 200 << 20


def peak_memory(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return None


class Load(ss.ServerTestCase):
    def test_two_hundred_at_once(self):
        clip = ss.tones(os.path.join(self.scratch, "short.wav"), 2, 1.2)
        with open(clip, "rb") as f:
            clip_bytes = f.read()
        words, _ = ss.worker_words(clip)
        text = " ".join(w[0] for w in words)
        # Two runs at most, as on a machine of two processors.
        server = self.start("--queue", str(QUEUE), "--per", "1")
        runs = int(self.metric(server, "worker_serve_runs_at_once"))
        answers = [None] * CLIENTS
        barrier = threading.Barrier(CLIENTS)

        def client(k):
            barrier.wait(30)
            try:
                answers[k] = ss.post(server, file_bytes=clip_bytes, timeout=ss.REQUEST_SECONDS)
            except OSError as e:
                answers[k] = e
        threads = [threading.Thread(target=client, args=(k,), daemon=True)
                   for k in range(CLIENTS)]
        highest = 0
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + 2 * ss.REQUEST_SECONDS
        while any(t.is_alive() for t in threads):
            self.assertLess(time.monotonic(), deadline, "the load did not finish")
            highest = max(highest, self.metric(server, "worker_serve_queue_length"))
            time.sleep(0.05)
        statuses = {}
        for answer in answers:
            self.assertIsInstance(answer, tuple, answer)
            status, headers, body = answer
            statuses[status] = statuses.get(status, 0) + 1
            if status == 200:
                self.assertEqual(json.loads(body)["text"], text)
            else:
                self.assertEqual(status, 429, body)
                self.assertGreaterEqual(int(headers["Retry-After"]), 1)
                self.assertEqual(ss.error_of(body)["code"], "queue_full")
        self.assertEqual(set(statuses) - {200, 429}, set())
        self.assertGreaterEqual(statuses.get(200, 0), QUEUE + runs)
        self.assertGreater(statuses.get(429, 0), 0, "the queue was never full")
        self.assertLessEqual(highest, QUEUE + runs)
        self.assertLess(peak_memory(server.process.pid), SERVER_PEAK_BYTES)
        self.assertEqual(ss.request(server, "GET", "/health")[0], 200)
        counted = self.metric(server, 'worker_serve_requests_total{status="429"}')
        self.assertEqual(counted, statuses.get(429, 0))
        self.assertEqual(server.stop(), 0, server.text())
        server.assert_nothing_left(self)

    @staticmethod
    def metric(server, name):
        _, _, body = ss.request(server, "GET", "/metrics")
        for line in body.decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[-1])
        return 0.0


@unittest.skipIf(shutil.which("systemd-analyze") is None, "systemd-analyze is not installed")
class Unit(ss.ServerTestCase):
    def test_systemd_analyze_verify(self):
        """The unit as packaged, its commands pointed at the server under
        test (verify wants them to exist)."""
        with open(os.environ["WORKER_SERVE_UNIT"]) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/bin/worker-serve", unit)
        path = os.path.join(self.scratch, "worker-serve.service")
        with open(path, "w") as f:
            f.write(unit.replace("/usr/bin/worker-serve", os.path.join(self.bin, "worker-serve")))
        done = subprocess.run(["systemd-analyze", "verify", "--man=no", path],
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(b"worker-serve.service", done.stderr)
        security = subprocess.run(["systemd-analyze", "security", "--offline=yes", path],
                                  capture_output=True, timeout=60)
        if security.returncode == 0:
            # "Overall exposure level for worker-serve.service: 3.6 OK"
            verdict = security.stdout.decode().rsplit(":", 1)[1].split()
            self.assertLess(float(verdict[0]), 4.0, security.stdout)
            self.assertIn(verdict[1], ("OK", "SAFE"))


if __name__ == "__main__":
    harness.main()
