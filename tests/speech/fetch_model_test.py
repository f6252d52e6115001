"""scripts/fetch-model against a hub of the test's own on 127.0.0.1
(HF_ENDPOINT): a model that downloads and is then had offline, each way a
name fails, with its line and the exit status, and the real model's suite
skipped with the hub's answers as its reason when no model can be had."""

import hashlib
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FETCH = ROOT / "scripts" / "fetch-model"
TONE_MODEL = Path(os.environ["WORKER_TEST_MODELS_DIR"]) / "tdt"
COMMIT = "0123456789abcdef0123456789abcdef01234567"
sys.path.insert(0, str(ROOT / "scripts"))
import fetch_model  # noqa: E402


def repositories():
    """name -> {path: bytes}, or an HTTP status the hub answers with."""
    tone = {p.name: p.read_bytes() for p in TONE_MODEL.iterdir()}
    # Both int8 and plain networks: only the int8 ones are to be fetched.
    both = dict(tone, **{n.replace(".int8", ""): b"plain" for n in tone if ".int8." in n})
    return {
        "good/tone": dict(tone, **{"README.md": b"card\n", "test_wavs/0.wav": b"RIFF", "notes.bin": b"x"}),
        "good/both": both,
        "good/no-tokens": {n: b for n, b in tone.items() if n != "tokens.txt"},
        "refused/model": 403,
        "missing/model": 404,
        **{name: 403 for name in fetch_model.DEFAULT_NAMES},
    }


class FakeHub(http.server.ThreadingHTTPServer):
    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.repos = repositories()
        self.requests = []


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *_):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def route(self):
        self.server.requests.append((self.command, self.path))
        path = self.path.split("?")[0]
        for name, repo in self.server.repos.items():
            tree = f"/api/models/{name}/tree/main"
            resolve = f"/{name}/resolve/main/"
            if path != tree and not path.startswith(resolve):
                continue
            if isinstance(repo, int):
                return self.answer(repo, b"Container policy allows only some models" if repo == 403 else b"")
            if path == tree:
                listing = [{"type": "file", "path": p, "size": len(b), "oid": hashlib.sha1(b).hexdigest()}
                           for p, b in sorted(repo.items())]
                return self.answer(200, json.dumps(listing).encode(), [("Content-Type", "application/json")])
            body = repo.get(path[len(resolve):])
            if body is None:
                return self.answer(404, headers=[("X-Error-Code", "EntryNotFound")])
            return self.answer(200, body, [("X-Repo-Commit", COMMIT),
                                           ("ETag", f'"{hashlib.sha1(body).hexdigest()}"')])
        return self.answer(404, headers=[("X-Error-Code", "RepoNotFound")])

    do_GET = do_HEAD = route


class FetchModelTest(unittest.TestCase):
    def setUp(self):
        self.hub = FakeHub()
        thread = threading.Thread(target=self.hub.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 10)
        self.addCleanup(self.hub.server_close)
        self.addCleanup(self.hub.shutdown)
        self.cache = tempfile.TemporaryDirectory()
        self.addCleanup(self.cache.cleanup)
        self.endpoint = f"http://127.0.0.1:{self.hub.server_address[1]}"

    def environment(self, offline=False):
        env = {k: v for k, v in os.environ.items() if not k.startswith("HF_") and k != "WORKER_SPEECH_MODEL"}
        env.update(XDG_CACHE_HOME=self.cache.name, HF_ENDPOINT=self.endpoint, HF_HUB_DISABLE_XET="1",
                   HF_HUB_ETAG_TIMEOUT="5", HF_HUB_DOWNLOAD_TIMEOUT="5", HOME=self.cache.name)
        if offline:
            env["HF_HUB_OFFLINE"] = "1"
        return env

    def run_fetch(self, *names, offline=False):
        return subprocess.run([str(FETCH), *names], env=self.environment(offline), capture_output=True, text=True,
                              timeout=60)

    def folder(self, name):
        return Path(self.cache.name) / "speech-worker" / "models" / name

    def test_a_model_is_fetched_once_then_had_without_the_hub(self):
        run = self.run_fetch("good/tone")
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        folder = self.folder("good/tone")
        self.assertEqual(run.stdout, f"{folder}\n")
        for name in ("encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"):
            self.assertEqual((folder / name).read_bytes(), (TONE_MODEL / name).read_bytes())
        self.assertTrue((folder / "README.md").is_file() and (folder / "test_wavs/0.wav").is_file())
        self.assertFalse((folder / "notes.bin").exists())
        self.assertEqual(sorted(p.name for p in folder.parents[1].iterdir()), [".lock-good--tone", "good"])
        self.hub.requests.clear()
        self.hub.shutdown()
        again = self.run_fetch("good/tone")
        self.assertEqual((again.returncode, again.stdout, again.stderr), (0, run.stdout, ""))
        self.assertEqual(self.hub.requests, [])

    def test_only_the_preferred_form_of_each_network_is_fetched(self):
        run = self.run_fetch("good/both")
        self.assertEqual(run.returncode, 0, run.stderr)
        names = sorted(p.name for p in self.folder("good/both").iterdir() if not p.name.startswith("."))
        self.assertEqual(names, ["decoder.int8.onnx", "encoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"])

    def test_names_are_tried_in_order_and_each_failure_has_its_line(self):
        run = self.run_fetch("refused/model", "missing/model", "good/no-tokens", "good/tone")
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout, f"{self.folder('good/tone')}\n")
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 3, run.stderr)
        self.assertEqual(lines[0], "fetch-model: refused/model: HTTP 403: Container policy allows only some models")
        self.assertTrue(lines[1].startswith("fetch-model: missing/model: HTTP 404"), lines[1])
        self.assertEqual(lines[2], "fetch-model: good/no-tokens: holds no encoder, decoder and joiner in .onnx "
                                   "and tokens.txt")
        self.assertFalse(self.folder("good/no-tokens").exists())

    def test_exit_status_tells_refused_from_unreachable(self):
        cases = [
            (("refused/model", "missing/model"), False, 1, ["HTTP 403", "HTTP 404"]),
            # The client retries a 5xx or a refused connection for half a
            # minute; offline it fails at once through the same path.
            (("good/tone",), True, 3, ["could not reach the hub"]),
            (("not-a-name",), False, 2, ["not a model name"]),
            (("a/..",), False, 2, ["not a model name"]),
        ]
        for names, offline, status, said in cases:
            with self.subTest(names=names, offline=offline):
                run = self.run_fetch(*names, offline=offline)
                self.assertEqual((run.returncode, run.stdout), (status, ""), run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), len(said), run.stderr)
                for line, words in zip(lines, said):
                    self.assertIn(words, line)
        self.assertEqual(list((Path(self.cache.name) / "speech-worker").glob("models/*/*")), [])

    def test_the_model_suite_is_skipped_with_the_hubs_answers(self):
        log = Path(self.cache.name) / "skips"
        env = dict(self.environment(), WORKER_SKIP_LOG=str(log))
        run = subprocess.run([sys.executable, "-B", str(Path(__file__).with_name("real_model_test.py"))], env=env,
                             capture_output=True, text=True, timeout=60)
        answers = "; ".join(f"{name}: HTTP 403: Container policy allows only some models"
                            for name in fetch_model.DEFAULT_NAMES)
        reason = f"no real model can be had: {answers}"
        self.assertEqual((run.returncode, run.stdout), (77, f"skipped: {reason}\n"), run.stderr)
        self.assertEqual(log.read_text(), f"real_model_test.py: {reason}\n")


if __name__ == "__main__":
    unittest.main()
