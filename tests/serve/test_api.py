"""worker-serve against its real clients: the official openai package for
every response_format, verbose_json with words and segments, and a stream;
curl with the form written by hand; the keys, read again on SIGHUP; the
models, health and metrics; the words always the worker's own on the same
file, with ffmpeg in its sandbox."""

import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import harness

import serve_support as ss

try:
    import openai
except ImportError:  # a checkout whose .deps/venv lacks it: said, not passed
    openai = None

KEY = "sk-test-" + "7" * 40


@unittest.skipIf(openai is None, "the openai package is not installed (scripts/setup puts it "
                 "into .deps/venv)")
class OpenAIClient(ss.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.clip = ss.tones(os.path.join(cls.scratch, "clip.wav"), 24, 16.0)
        cls.words, cls.worker_run = ss.worker_words(cls.clip)
        cls.lines = os.path.join(cls.scratch, "clip.jsonl")
        with open(cls.lines, "wb") as f:
            f.write(cls.worker_run.stdout)
        cls.key_file = os.path.join(cls.scratch, "keys")
        with open(cls.key_file, "w") as f:
            f.write(f"# the test's key\n\n{KEY}\n")
        os.chmod(cls.key_file, 0o600)

    def setUp(self):
        self.server = self.start("--api-key-file", self.key_file)
        self.client = openai.OpenAI(base_url=self.server.url + "/v1", api_key=KEY, max_retries=0)

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0, self.server.text())
        self.assertNotIn(KEY, self.server.text())
        self.server.assert_nothing_left(self)

    def transcribe(self, **kwargs):
        with open(self.clip, "rb") as f:
            return self.client.audio.transcriptions.create(model="tdt", file=f, **kwargs)

    def captions(self, fmt):
        return subprocess.run([ss.CAPTIONS, "--format", fmt, self.lines], capture_output=True,
                              check=True, timeout=60).stdout.decode()

    def test_every_response_format(self):
        text = " ".join(w[0] for w in self.words)
        self.assertEqual(self.transcribe().text, text)
        self.assertEqual(self.transcribe(response_format="json").text, text)
        for fmt, ours in (("text", "txt"), ("srt", "srt"), ("vtt", "vtt")):
            with self.subTest(fmt):
                self.assertEqual(self.transcribe(response_format=fmt), self.captions(ours))
        verbose = self.transcribe(response_format="verbose_json")
        self.assertEqual(verbose.text, text)
        self.assertEqual(verbose.duration, self.worker_run.transcripts[-1]["end"])
        self.assertIsNone(verbose.words)
        self.assertEqual(" ".join(s.text for s in verbose.segments), text)

    def test_verbose_json_words_and_segments(self):
        verbose = self.transcribe(response_format="verbose_json",
                                  timestamp_granularities=["word", "segment"])
        self.assertEqual([(w.word, w.start, w.end) for w in verbose.words], self.words)
        segments = verbose.segments
        self.assertEqual([s.id for s in segments], list(range(len(segments))))
        self.assertEqual(segments[0].start, self.words[0][1])
        self.assertEqual(segments[-1].end, self.words[-1][2])
        words_only = self.transcribe(response_format="verbose_json",
                                     timestamp_granularities=["word"])
        self.assertIsNone(words_only.segments)
        self.assertEqual(len(words_only.words), len(self.words))

    def test_stream_one_delta_a_transcript_line(self):
        with open(self.clip, "rb") as f:
            events = list(self.client.audio.transcriptions.create(model="tdt", file=f,
                                                                  stream=True))
        deltas = [e.delta for e in events if e.type == "transcript.text.delta"]
        lines = [line for line in self.worker_run.transcripts if line["words"]]
        self.assertEqual(len(deltas), len(lines))
        self.assertEqual(deltas[0], " ".join(w["text"] for w in lines[0]["words"]))
        self.assertEqual(events[-1].type, "transcript.text.done")
        self.assertEqual(events[-1].text, "".join(deltas))
        self.assertEqual(events[-1].text, " ".join(w[0] for w in self.words))

    def test_ignored_fields_and_models(self):
        text = self.transcribe(language="en", prompt="tones", temperature=0.5).text
        self.assertEqual(text, " ".join(w[0] for w in self.words))
        self.assertEqual([m.id for m in self.client.models.list()], ["tdt", "plain"])
        with self.assertRaises(openai.NotFoundError) as caught:
            with open(self.clip, "rb") as f:
                self.client.audio.transcriptions.create(model="whisper-1", file=f)
        self.assertEqual(caught.exception.body["code"], "model_not_found")

    def test_keys_checked_and_read_again_on_sighup(self):
        wrong = openai.OpenAI(base_url=self.server.url + "/v1", api_key=KEY + "x",
                              max_retries=0)
        with self.assertRaises(openai.AuthenticationError):
            wrong.models.list()
        status, _, body = ss.request(self.server, "GET", "/v1/models")
        self.assertEqual(status, 401)
        self.assertEqual(ss.error_of(body)["code"], "invalid_api_key")
        self.assertEqual(ss.request(self.server, "GET", "/health")[0], 200)
        new_key = "sk-new-" + "3" * 30
        with open(self.key_file, "w") as f:
            f.write(new_key + "\n")
        try:
            self.server.process.send_signal(signal.SIGHUP)
            harness_deadline = time.monotonic() + 10
            while "keys read again: 1" not in self.server.text():
                self.assertLess(time.monotonic(), harness_deadline, self.server.text())
                time.sleep(0.05)
            with self.assertRaises(openai.AuthenticationError):
                self.client.models.list()
            fresh = openai.OpenAI(base_url=self.server.url + "/v1", api_key=new_key,
                                  max_retries=0)
            self.assertEqual(len(fresh.models.list().data), 2)
            # A file that cannot be read keeps the keys in force.
            os.chmod(self.key_file, 0)
            with open(self.key_file, "w") as f:
                f.write("")
            self.server.process.send_signal(signal.SIGHUP)
            time.sleep(0.5)
            self.assertEqual(len(fresh.models.list().data), 2)
            self.assertNotIn(new_key, self.server.text())
        finally:
            os.chmod(self.key_file, 0o600)
            with open(self.key_file, "w") as f:
                f.write(KEY + "\n")


class ByHand(ss.ServerTestCase):
    """curl with the form written by hand, bad forms, and what the server
    tells of itself."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.clip = ss.tones(os.path.join(cls.scratch, "clip.wav"), 12, 8.0)
        cls.words, _ = ss.worker_words(cls.clip)
        cls.server = ss.Server(cls.bin, cls.scratch)

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.server.stop() == 0, cls.server.text()
        finally:
            super().tearDownClass()

    def curl(self, *form, path="/v1/audio/transcriptions"):
        done = subprocess.run(["curl", "-sS", "--max-time", "120", "-w", "\n%{http_code}",
                               *[a for f in form for a in ("-F", f)], self.server.url + path],
                              capture_output=True, check=True, timeout=150)
        body, _, status = done.stdout.rpartition(b"\n")
        return int(status), body

    def test_curl_verbose_json_with_words(self):
        status, body = self.curl(f"file=@{self.clip}", "model=tdt",
                                 "response_format=verbose_json", "timestamp_granularities[]=word")
        self.assertEqual(status, 200, body)
        words = json.loads(body)["words"]
        self.assertEqual([(w["word"], w["start"], w["end"]) for w in words], self.words)
        # The first model is the default.
        status, body = self.curl(f"file=@{self.clip}")
        self.assertEqual(json.loads(body)["text"], " ".join(w[0] for w in self.words))

    def test_bad_forms(self):
        # (form, status, param)
        cases = [
            ((f"file=@{self.clip}", "response_format=xml"), 400, "response_format"),
            ((f"file=@{self.clip}", "timestamp_granularities[]=word"), 400,
             "timestamp_granularities[]"),
            ((f"file=@{self.clip}", "response_format=verbose_json",
              "timestamp_granularities[]=letter"), 400, "timestamp_granularities[]"),
            ((f"file=@{self.clip}", "stream=maybe"), 400, "stream"),
            ((f"file=@{self.clip}", "stream=true", "response_format=srt"), 400, "stream"),
            (("model=tdt",), 400, "file"),
            ((f"file=@{self.clip}", "model=nope"), 404, "model"),
        ]
        for form, status, param in cases:
            with self.subTest(form=form):
                got, body = self.curl(*form)
                self.assertEqual(got, status, body)
                self.assertEqual(ss.error_of(body)["param"], param)
        status, _, body = ss.request(self.server, "POST", "/v1/audio/transcriptions", b"{}",
                                     {"Content-Type": "application/json"})
        self.assertEqual(status, 400)
        ss.error_of(body)
        status, _, body = ss.request(self.server, "GET", "/v1/nothing")
        self.assertEqual(status, 404)
        ss.error_of(body)
        self.server.assert_nothing_left(self)

    def test_not_media(self):
        notes = os.path.join(self.scratch, "notes.mp3")
        with open(notes, "w") as f:
            f.write("not a recording\n")
        status, body = self.curl(f"file=@{notes}")
        self.assertEqual(status, 400)
        message = ss.error_of(body)["message"]
        self.assertTrue(message.startswith("ffmpeg cannot read the file: "), message)
        self.assertNotIn(self.server.tmpdir, message)
        self.server.assert_nothing_left(self)

    def test_health_and_metrics(self):
        status, _, body = ss.request(self.server, "GET", "/health")
        self.assertEqual((status, json.loads(body)), (200, {"status": "ok"}))
        self.assertEqual(self.curl(f"file=@{self.clip}")[0], 200)
        status, headers, body = ss.request(self.server, "GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain"))
        values = {}
        for line in body.decode().splitlines():
            if not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                values[name] = float(value)
            else:
                self.assertRegex(line, r"^# (HELP|TYPE) worker_serve_[a-z_]+ ")
        self.assertGreaterEqual(values['worker_serve_requests_total{status="200"}'], 1)
        self.assertGreaterEqual(values["worker_serve_upload_bytes_total"],
                                os.path.getsize(self.clip))
        self.assertGreaterEqual(values["worker_serve_audio_seconds_total"], 8.0)
        self.assertGreater(values["worker_serve_processor_seconds_total"], 0)
        self.assertEqual(values["worker_serve_queue_length"], 0)
        self.assertEqual(values["worker_serve_runs_in_progress"], 0)


def readme_block(first_line):
    """The indented block of the README's section on the server that starts
    with first_line, dedented."""
    with open(os.path.join(ss.SOURCE_DIR, "README.md")) as f:
        text = f.read()
    section = text[text.index("## Serving over HTTP\n"):]
    section = section[:section.index("\n## ", 1)]
    blocks = re.findall(r"(?:^    .*\n|^\n)+", section, re.M)
    for block in blocks:
        lines = block.strip("\n").split("\n")
        if lines[0].strip() == first_line:
            return "\n".join(line[4:] for line in lines) + "\n"
    raise AssertionError(f"no README block starts with {first_line!r}")


@unittest.skipIf(openai is None, "the openai package is not installed")
class ReadmeExamples(ss.ServerTestCase):
    """The README's curl and Python examples as written, but for the
    server's address and the recording's name."""

    def test_examples_run_as_written(self):
        wav = ss.tones(os.path.join(self.scratch, "talk.wav"), 20, 14.0)
        mp3 = os.path.join(self.scratch, "talk.mp3")
        harness.transcode(wav, mp3)
        words, run = ss.worker_words(mp3)
        key_file = os.path.join(self.scratch, "readme-keys")
        with open(key_file, "w") as f:
            f.write(KEY + "\n")
        server = self.start("--api-key-file", key_file)
        env = {**os.environ, "OPENAI_API_KEY": KEY}

        def example(first_line):
            return readme_block(first_line).replace("http://127.0.0.1:8178", server.url)

        curl = example("curl -sS http://127.0.0.1:8178/v1/audio/transcriptions \\")
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", curl], cwd=self.scratch, env=env,
                              capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        srt = subprocess.run([ss.CAPTIONS, "--format", "srt"], input=run.stdout,
                             capture_output=True, check=True, timeout=60).stdout
        self.assertEqual(done.stdout, srt)
        python = example("from openai import OpenAI")
        done = subprocess.run([sys.executable, "-c", python], cwd=self.scratch, env=env,
                              capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode(), " ".join(w[0] for w in words) + "\n")
        self.assertEqual(server.stop(), 0)


class StartUp(ss.ServerTestCase):
    """Refusals at start, each one line with its reason and status 2."""

    def run_server(self, *args, env=None):
        return subprocess.run([os.path.join(self.bin, "worker-serve"), *args],
                              capture_output=True, timeout=60, stdin=subprocess.DEVNULL,
                              env={**os.environ, **(env or {})})

    def test_refusals(self):
        empty = os.path.join(self.scratch, "empty-keys")
        with open(empty, "w") as f:
            f.write("# none\n")
        no_bwrap = os.path.join(self.scratch, "no-bwrap")
        os.makedirs(no_bwrap)
        for tool in ("ffmpeg", "taskset", "realpath", "bash"):
            os.symlink(harness.FFMPEG if tool == "ffmpeg" else
                       subprocess.check_output(["which", tool], text=True).strip(),
                       os.path.join(no_bwrap, tool))
        model = f"tdt={ss.MODEL}"
        cases = [
            ((), None, "--model NAME=DIR is required"),
            (("--model", "tdt"), None, "expected NAME=DIR"),
            (("--model", f"tdt={self.scratch}"), None, "no tokens.txt"),
            (("--model", model, "--model", model), None, "given twice"),
            (("--model", model, "--port", "70000"), None, "above 65535"),
            (("--model", model, "--max-upload", "lots"), None, "--max-upload"),
            (("--model", model, "--api-key-file", empty), None, "no key"),
            (("--model", model, "--ffmpeg", "/nonexistent/ffmpeg"), None, "no such program"),
            (("--model", model), {"PATH": no_bwrap}, "ffmpeg-sandbox does not work here"),
        ]
        for args, env, message in cases:
            with self.subTest(args=args):
                done = self.run_server(*args, env=env)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr.decode())
                self.assertTrue(done.stderr.startswith(b"worker-serve: error: "), done.stderr)

    def test_help_and_version(self):
        done = self.run_server("--help")
        self.assertEqual(done.returncode, 0)
        for option in re.findall(r"--[a-z-]+", done.stdout.decode()):
            with open(os.path.join(ss.SOURCE_DIR, "packaging", "worker-serve.1")) as f:
                self.assertIn(option.replace("-", r"\-"), f.read())
        self.assertRegex(self.run_server("--version").stdout.decode(), r"^worker-serve \d")


if __name__ == "__main__":
    harness.main()
