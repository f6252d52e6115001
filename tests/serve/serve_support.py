"""What the worker-serve tests share: the server installed as the packages
install it (worker-serve with its modules and worker-batch's in lib/, the
worker with ffmpeg-sandbox beside it, worker-captions), started on a free
port of 127.0.0.1 with a TMPDIR of its own and stopped on every way out;
generated tone recordings; raw HTTP for what a well-behaved client never
sends; and the checks that nothing of a request is left behind."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import uuid

import harness

import make_tones

SOURCE_DIR = os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(SOURCE_DIR, "src", "serve", "worker-serve")
MODULES = [os.path.join(SOURCE_DIR, "src", "serve", "worker_serve"),
           os.path.join(SOURCE_DIR, "src", "batch", "worker_batch")]
SANDBOX = os.environ["WORKER_FFMPEG_SANDBOX"]
CAPTIONS = os.environ["WORKER_CAPTIONS_BIN"]
MODEL = os.path.join(harness.MODELS, "tdt")
START_SECONDS = 60
STOP_SECONDS = 30
REQUEST_SECONDS = 120


def install(prefix):
    """prefix/bin/worker-serve beside a copy of the worker under test (so
    that the build's ffmpeg-sandbox sits beside it, links resolved) and
    worker-captions; the modules in prefix/lib. Returns the bin folder."""
    bin_dir, lib = os.path.join(prefix, "bin"), os.path.join(prefix, "lib")
    os.makedirs(bin_dir)
    os.makedirs(lib)
    shutil.copy(SCRIPT, bin_dir)
    for modules in MODULES:
        shutil.copytree(modules, os.path.join(lib, os.path.basename(modules)),
                        ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(harness.WORKER, bin_dir)
    sandbox_dir = os.path.dirname(SANDBOX)
    for name in ("ffmpeg-sandbox", "ffmpeg-sandbox.bpf", "ffmpeg-sandbox-exec"):
        shutil.copy(os.path.join(sandbox_dir, name), bin_dir)
    os.symlink(CAPTIONS, os.path.join(bin_dir, "worker-captions"))
    # ffmpeg reading in real time, so that a run lasts as long as its audio.
    harness.write_script(os.path.join(bin_dir, "ffmpeg-slow"), '#!/bin/sh\nexec ffmpeg -re "$@"\n')
    # Twenty times as fast as real time: a long file's lines come seconds apart.
    harness.write_script(os.path.join(bin_dir, "ffmpeg-paced"),
                         '#!/bin/sh\nexec ffmpeg -readrate 20 "$@"\n')
    return bin_dir


class Server:
    """One worker-serve on a free port of 127.0.0.1, with a TMPDIR of its
    own; its standard error goes to a file, read for the listening line."""

    def __init__(self, bin_dir, scratch, args=(), env=None, tmpdir=None):
        self.tmpdir = tmpdir or tempfile.mkdtemp(prefix="tmp-", dir=scratch)
        self.log_path = os.path.join(scratch, f"server-{uuid.uuid4().hex[:8]}.log")
        command = [os.path.join(bin_dir, "worker-serve"), "--model", f"tdt={MODEL}",
                   "--model", f"plain={os.path.join(harness.MODELS, 'plain')}",
                   "--port", "0", *args]
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.log,
                                        env={**os.environ, "TMPDIR": self.tmpdir, **(env or {})})
        self.port = None
        deadline = time.monotonic() + START_SECONDS
        while self.port is None:
            for line in self.text().splitlines():
                if line.startswith("worker-serve: listening on http://127.0.0.1:"):
                    self.port = int(line.rsplit(":", 1)[1])
            if self.port is None:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.kill()
                    raise AssertionError(f"the server did not start: {self.text()}")
                time.sleep(0.02)
        self.url = f"http://127.0.0.1:{self.port}"

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        """SIGTERM, as systemd stops it; its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the server did not stop after SIGTERM")
        finally:
            self.log.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()

    def request_folders(self):
        return [n for n in os.listdir(self.tmpdir) if n.startswith("worker-serve-")]

    def children(self):
        """The processes below the server still alive."""
        found, parents = [], {self.process.pid}
        changed = True
        table = [p for p in harness.processes() if p.state != "Z"]
        while changed:
            changed = False
            for p in table:
                if p.parent in parents and p.pid not in parents:
                    parents.add(p.pid)
                    found.append(p)
                    changed = True
        return found

    def assert_nothing_left(self, testcase, seconds=10):
        """No request folder, no process of a run, soon."""
        deadline = time.monotonic() + seconds
        while self.request_folders() or self.children():
            if time.monotonic() > deadline:
                testcase.fail(f"left behind: {self.request_folders()} "
                              f"{[p.cmdline for p in self.children()]}")
            time.sleep(0.05)


def boundary_form(fields, file_bytes, boundary="worker-serve-test-boundary"):
    """A multipart/form-data body: its bytes and its Content-Type."""
    parts = []
    for name, value in fields:
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                     f"{value}\r\n".encode())
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="file"; '
                 f'filename="clip.wav"\r\nContent-Type: audio/wav\r\n\r\n'.encode() + file_bytes +
                 b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), f"multipart/form-data; boundary={boundary}"


def post(server, fields=(), file_bytes=b"", key=None, timeout=REQUEST_SECONDS):
    """A transcription request with http.client: (status, headers, body)."""
    body, content_type = boundary_form(fields, file_bytes)
    headers = {"Content-Type": content_type}
    if key is not None:
        headers["Authorization"] = f"Bearer {key}"
    return request(server, "POST", "/v1/audio/transcriptions", body, headers, timeout)


def request(server, method, path, body=None, headers=None, timeout=REQUEST_SECONDS):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def error_of(body):
    """The API's error object of a body; fails when it is not that shape."""
    error = json.loads(body)["error"]
    assert set(error) == {"message", "type", "param", "code"}, error
    return error


def raw_connection(server, head, timeout=REQUEST_SECONDS):
    """A socket that has sent the request head; the test sends the rest."""
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=timeout)
    sock.sendall(head)
    return sock


def raw_head(content_type, length, key=None):
    lines = ["POST /v1/audio/transcriptions HTTP/1.1", "Host: 127.0.0.1",
             f"Content-Type: {content_type}", f"Content-Length: {length}"]
    if key is not None:
        lines.append(f"Authorization: Bearer {key}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_status(sock):
    """The status of the answer on a raw socket, or None when it closed
    without one."""
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            data += chunk
    except (ConnectionResetError, socket.timeout):
        return None
    return int(data.split(b" ", 2)[1])


def tones(path, count, seconds):
    make_tones.write_tones(path, make_tones.even_schedule(count)[0], seconds)
    return path


def worker_words(path):
    """The words of the worker's own run on path, as (text, start, end)."""
    run = harness.run_worker([path], model=MODEL)
    assert run.status == 0, run.stderr
    return [(w["text"], w["start"], w["end"]) for w in harness.all_words(run)], run


class ServerTestCase(unittest.TestCase):
    """A scratch folder and the installed server's bin folder for the class;
    servers started with start() are stopped however the test ends."""

    @classmethod
    def setUpClass(cls):
        cls._scratch = tempfile.TemporaryDirectory(prefix="worker-serve-test-")
        cls.scratch = cls._scratch.name
        cls.bin = install(os.path.join(cls.scratch, "prefix"))

    @classmethod
    def tearDownClass(cls):
        cls._scratch.cleanup()

    def start(self, *args, env=None, tmpdir=None):
        server = Server(self.bin, self.scratch, args, env, tmpdir)
        self.addCleanup(server.kill)
        return server
