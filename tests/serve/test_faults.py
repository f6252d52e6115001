"""worker-serve under bad input and faults, each with nothing of the request
left behind (no request folder, no process): forms cut short, bodies over
the limit, a client sending one byte a second while others are served,
clients that go away mid-upload and mid-run, a worker killed mid-run, the
time limit, SIGTERM during runs, and a full disk for the uploads."""

import contextlib
import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness

import serve_support as ss


def in_thread(function, *args):
    """Runs function in a thread; the returned callable joins it and gives
    its result (or raises its exception)."""
    result = {}

    def body():
        try:
            result["value"] = function(*args)
        except BaseException as e:  # handed to the joining test
            result["error"] = e
    thread = threading.Thread(target=body, daemon=True)
    thread.start()

    def join(seconds=ss.REQUEST_SECONDS):
        thread.join(seconds)
        if thread.is_alive():
            raise AssertionError("the request did not finish")
        if "error" in result:
            raise result["error"]
        return result["value"]
    return join


def workers_of(server):
    return [p for p in server.children() if harness.stat_fields(p.pid) and
            os.path.basename(p.cmdline.split(b"\0")[0]) == b"worker"]


def wait_for_workers(server, count, seconds=60):
    deadline = time.monotonic() + seconds
    while len(workers_of(server)) < count:
        if time.monotonic() > deadline:
            raise AssertionError(f"{count} runs did not start: {server.text()}")
        time.sleep(0.02)
    return workers_of(server)


class Faults(ss.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.clip = ss.tones(os.path.join(cls.scratch, "clip.wav"), 6, 4.0)
        with open(cls.clip, "rb") as f:
            cls.clip_bytes = f.read()
        cls.words, _ = ss.worker_words(cls.clip)
        cls.text = " ".join(w[0] for w in cls.words)
        # Lasts 20 s with ffmpeg reading in real time.
        cls.long_clip = ss.tones(os.path.join(cls.scratch, "long.wav"), 30, 20.0)
        with open(cls.long_clip, "rb") as f:
            cls.long_bytes = f.read()

    def slow_server(self, *args):
        return self.start("--no-sandbox", "--ffmpeg", os.path.join(self.bin, "ffmpeg-slow"),
                          *args)

    def assert_served(self, server):
        status, _, body = ss.post(server, file_bytes=self.clip_bytes)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["text"], self.text)

    def test_forms_cut_short(self):
        server = self.start("--max-upload", "1M")
        body, content_type = ss.boundary_form([("model", "tdt")], self.clip_bytes)
        # (what is sent of the body, whether the socket is then closed)
        cases = [("without its closing boundary", body[:-40], False),
                 ("cut inside a part's headers", body[:60], False),
                 ("closed mid-upload", body[:len(body) // 2], True)]
        for name, sent, close in cases:
            with self.subTest(name):
                length = len(body) if close else len(sent)
                sock = ss.raw_connection(server, ss.raw_head(content_type, length) + sent)
                with sock:
                    if close:
                        sock.shutdown(socket.SHUT_RDWR)
                    else:
                        self.assertEqual(ss.read_status(sock), 400)
                server.assert_nothing_left(self)
        self.assert_served(server)

    def test_over_the_limit(self):
        server = self.start("--max-upload", "200K")
        big = b"\0" * (1 << 20)
        # Told by Content-Length: refused before a byte of the body is read.
        status, _, body = ss.post(server, file_bytes=big)
        self.assertEqual(status, 413)
        self.assertEqual(ss.error_of(body)["param"], "file")
        # Chunked, with no length told: refused as it streams in, once the
        # file goes past the limit, not after the whole body.
        form, content_type = ss.boundary_form([], big)
        head = (f"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\n"
                f"Content-Type: {content_type}\r\nTransfer-Encoding: chunked\r\n\r\n").encode()
        sent = 0
        with ss.raw_connection(server, head) as sock:
            sock.settimeout(0.05)
            status = None
            while sent < len(form) and status is None:
                chunk = form[sent:sent + 8192]
                sock.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                sent += len(chunk)
                with contextlib.suppress(socket.timeout):
                    status = ss.read_status(sock)
            self.assertEqual(status, 413)
        self.assertLess(sent, len(form) // 2)
        server.assert_nothing_left(self)
        _, _, metrics = ss.request(server, "GET", "/metrics")
        received = [line for line in metrics.decode().splitlines()
                    if line.startswith("worker_serve_upload_bytes_total ")]
        self.assertLessEqual(float(received[0].split()[1]), 2 * (200 << 10) + (1 << 16))
        self.assert_served(server)

    def test_slow_client_does_not_hold_up_others(self):
        server = self.start()
        body, content_type = ss.boundary_form([], self.clip_bytes)
        sock = ss.raw_connection(server, ss.raw_head(content_type, len(body)))
        stop = threading.Event()

        def trickle():
            for k in range(len(body)):
                if stop.wait(1.0):
                    return
                with contextlib.suppress(OSError):
                    sock.send(body[k:k + 1])
        thread = threading.Thread(target=trickle, daemon=True)
        thread.start()
        try:
            started = time.monotonic()
            for _ in range(3):
                self.assert_served(server)
            self.assertLess(time.monotonic() - started, 30)
            self.assertEqual(len(server.request_folders()), 1)
        finally:
            stop.set()
            thread.join(5)
            sock.close()
        server.assert_nothing_left(self)

    def test_client_gone_mid_run(self):
        server = self.slow_server()
        body, content_type = ss.boundary_form([], self.long_bytes)
        for stream in (False, True):
            with self.subTest(stream=stream):
                if stream:
                    body, content_type = ss.boundary_form([("stream", "true")], self.long_bytes)
                sock = ss.raw_connection(server, ss.raw_head(content_type, len(body)) + body)
                wait_for_workers(server, 1)
                sock.close()
                server.assert_nothing_left(self)

    def test_stream_comes_while_decoding(self):
        """The first event of a long file arrives while its run still
        decodes, one event a transcript line."""
        long_wav = ss.tones(os.path.join(self.scratch, "two-minutes.wav"), 150, 120.0)
        server = self.start("--no-sandbox", "--per", "1", "--ffmpeg",
                            os.path.join(self.bin, "ffmpeg-paced"))
        with open(long_wav, "rb") as f:
            body, content_type = ss.boundary_form([("stream", "true")], f.read())
        connection = http.client.HTTPConnection("127.0.0.1", server.port,
                                                timeout=ss.REQUEST_SECONDS)
        try:
            connection.request("POST", "/v1/audio/transcriptions", body=body,
                               headers={"Content-Type": content_type})
            response = connection.getresponse()
            self.assertEqual(response.status, 200)
            first = response.readline()
            self.assertTrue(first.startswith(b"data: "), first)
            self.assertEqual(len(workers_of(server)), 1, "the run had ended already")
            events = [json.loads(first[len(b"data: "):])]
            for line in response.read().split(b"\n"):
                if line.startswith(b"data: "):
                    events.append(json.loads(line[len(b"data: "):]))
        finally:
            connection.close()
        deltas = [e["delta"] for e in events if e["type"] == "transcript.text.delta"]
        self.assertGreater(len(deltas), 1)
        self.assertEqual(events[-1]["type"], "transcript.text.done")
        self.assertEqual(events[-1]["text"], "".join(deltas))
        server.assert_nothing_left(self)

    def test_client_gone_while_queued(self):
        # One share of every processor: one run at a time.
        server = self.slow_server("--per", str(len(os.sched_getaffinity(0))))
        body, content_type = ss.boundary_form([], self.long_bytes)
        head = ss.raw_head(content_type, len(body))
        with ss.raw_connection(server, head + body):
            wait_for_workers(server, 1)
            waiting = ss.raw_connection(server, head + body)
            deadline = time.monotonic() + 10
            while len(server.request_folders()) < 2:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
            waiting.close()
            deadline = time.monotonic() + 10
            while len(server.request_folders()) > 1:
                self.assertLess(time.monotonic(), deadline, "the queued request stayed")
                time.sleep(0.02)
            self.assertEqual(len(workers_of(server)), 1)
        server.assert_nothing_left(self)

    def test_worker_killed_mid_run(self):
        server = self.slow_server()
        answer = in_thread(ss.post, server, (), self.long_bytes)
        worker = wait_for_workers(server, 1)[0]
        os.kill(worker.pid, signal.SIGKILL)
        status, _, body = answer()
        self.assertEqual(status, 500)
        self.assertIn("killed by signal 9", ss.error_of(body)["message"])
        server.assert_nothing_left(self)
        # Mid-stream, the error comes as the API's error event.
        answer = in_thread(ss.post, server, [("stream", "true")], self.long_bytes)
        wait_for_workers(server, 1)
        time.sleep(1.0)
        os.kill(workers_of(server)[0].pid, signal.SIGKILL)
        status, headers, body = answer()
        if headers["Content-Type"].startswith("text/event-stream"):
            events = [json.loads(line[len(b"data: "):]) for line in body.split(b"\n\n") if line]
            self.assertIn("killed by signal 9", events[-1]["error"]["message"])
        else:  # killed before its first line: an answer of its own
            self.assertEqual(status, 500, body)
            self.assertIn("killed by signal 9", ss.error_of(body)["message"])
        server.assert_nothing_left(self)

    def test_time_limit(self):
        server = self.slow_server("--timeout", "1")
        status, _, body = ss.post(server, file_bytes=self.long_bytes)
        self.assertEqual(status, 500)
        self.assertIn("longer than 1 s", ss.error_of(body)["message"])
        server.assert_nothing_left(self)

    def test_sigterm_finishes_runs_and_refuses_new_ones(self):
        server = self.slow_server("--grace", "60")
        answers = [in_thread(ss.post, server, (), self.clip_bytes) for _ in range(2)]
        wait_for_workers(server, 2)
        server.process.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 10
        while "draining" not in server.text():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        status, headers, body = ss.post(server, file_bytes=self.clip_bytes)
        self.assertEqual(status, 503)
        self.assertIn("Retry-After", headers)
        self.assertEqual(ss.request(server, "GET", "/health")[0], 503)
        for answer in answers:
            status, _, body = answer()
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body)["text"], self.text)
        self.assertEqual(server.process.wait(30), 0, server.text())
        server.assert_nothing_left(self)

    def test_server_killed_mid_run(self):
        """SIGKILL of the server: its run dies with it, and the next server
        over the same TMPDIR removes the request's folder."""
        server = self.slow_server()
        body, content_type = ss.boundary_form([], self.long_bytes)
        with ss.raw_connection(server, ss.raw_head(content_type, len(body)) + body):
            worker = wait_for_workers(server, 1)[0]
            server.kill()
            deadline = time.monotonic() + 10
            while harness.stat_fields(worker.pid) not in (None,) and \
                    harness.stat_fields(worker.pid)[0] != "Z":
                self.assertLess(time.monotonic(), deadline, "the run outlived the server")
                time.sleep(0.05)
        self.assertEqual(len(server.request_folders()), 1)
        again = self.start(tmpdir=server.tmpdir)
        self.assertIn("removed 1 request folders", again.text())
        self.assertEqual(again.request_folders(), [])
        self.assertEqual(again.stop(), 0)

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small tmpfs needs root")
    def test_full_disk_for_uploads(self):
        full = tempfile.mkdtemp(prefix="full-", dir=self.scratch)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,mode=0700", "tmpfs", full],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", full], check=False)
        server = self.start(tmpdir=full)
        status, _, body = ss.post(server, file_bytes=self.long_bytes)
        self.assertEqual(status, 507, body)
        self.assertIn("no space", ss.error_of(body)["message"])
        server.assert_nothing_left(self)
        self.assert_served(server)


if __name__ == "__main__":
    harness.main()
