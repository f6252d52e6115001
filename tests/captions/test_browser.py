"""A real browser reads our WebVTT: headless Chromium loads a page with a
<video> and a <track> of the file, served by the test's own server on
127.0.0.1, and reports the track's cues (start, end, text, and the times
inside) in the page's title, which --dump-dom prints. They must be the cues
we meant, also with --words.

The browser runs as the calling user, in a temporary folder with a profile
of its own, and is killed on every way out of the test."""

import functools
import html
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

import harness
import make_tones

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from captions_support import jsonl, line, parse_vtt, run_captions

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
BROWSER_SECONDS = 60  # a browser that hangs fails the test, well within ctest's limit

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>loading</title></head><body>
<video preload="none"><track id="t" kind="subtitles" src="cues.vtt" default></video>
<script>
const track = document.getElementById("t");
track.addEventListener("load", () => {
  const cues = Array.from(track.track.cues).map(cue => {
    const fragment = cue.getCueAsHTML();
    const times = [];
    const walker = document.createTreeWalker(fragment, NodeFilter.SHOW_PROCESSING_INSTRUCTION);
    while (walker.nextNode()) times.push(walker.currentNode.data);
    return [cue.startTime, cue.endTime, fragment.textContent, times];
  });
  document.title = "cues:" + encodeURIComponent(JSON.stringify(cues));
});
track.addEventListener("error", () => { document.title = "error"; });
track.track.mode = "hidden";
</script></body></html>
"""


def seconds(text):
    h, m, s = text.split(":")
    return round((int(h) * 60 + int(m)) * 60 + float(s), 3)


class Browser(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="worker-captions-browser-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        with open(os.path.join(self.tmp, "page.html"), "w") as f:
            f.write(PAGE)
        handler = functools.partial(QuietHandler, directory=self.tmp)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 5)
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)

    def cues_of(self, vtt):
        """The cues the browser read from vtt: (start s, end s, text, [inline times in s])."""
        with open(os.path.join(self.tmp, "cues.vtt"), "wb") as f:
            f.write(vtt)
        profile = tempfile.mkdtemp(prefix="profile-", dir=self.tmp)
        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={profile}", "--virtual-time-budget=10000", "--dump-dom"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        args.append(f"http://127.0.0.1:{self.server.server_port}/page.html")
        browser = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, start_new_session=True,
                                   env={**os.environ, "HOME": self.tmp})
        try:
            dom, _ = browser.communicate(timeout=BROWSER_SECONDS)
        finally:
            # The browser's helpers are in its session's process group.
            try:
                os.killpg(browser.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            browser.wait()
            browser.stdout.close()
        title = re.search(r"<title>(.*?)</title>", dom.decode())
        self.assertTrue(title and title.group(1).startswith("cues:"),
                        f"the page read no cues: {dom[:300]!r}")
        cues = json.loads(urllib.parse.unquote(html.unescape(title.group(1))[len("cues:"):]))
        return [(round(s, 3), round(e, 3), text, [seconds(t) for t in times])
                for s, e, text, times in cues]

    def meant(self, vtt):
        """Our file's cues as the browser should read them."""
        return [(s / 1000, e / 1000, text, [t / 1000 for t in times])
                for s, e, text, times in parse_vtt(vtt.decode())]

    def test_awkward_words(self):
        long_word = "x" * 50
        lines = jsonl({"ready": True},
                      line(4.0, ("a<b", 0.1, 0.5), ("&", 0.6, 1.0), ("-->", 1.1, 1.5),
                           ("c>", 1.6, 2.0), ("日本語", 2.1, 2.5), ("e\u0301t\u00e9", 2.6, 2.9)),
                      line(8.0, (long_word, 4.0, 5.0), ("end.", 5.1, 5.5)),
                      line(360005.0, ("late", 360000.1, 360000.5), ("again", 360000.6, 360001.0)))
        cues = [
            (0.1, 2.9, "a<b & --> c> 日本語 e\u0301t\u00e9", [0.6, 1.1, 1.6, 2.1, 2.6]),
            # 55 code points would want 3.2 s: 0.5 s past the last word is the most.
            (4.0, 6.0, long_word + "\nend.", [5.1]),
            (360000.1, 360001.0, "late again", [360000.6]),
        ]
        for args in ([], ["--words"]):
            with self.subTest(args=args):
                run = run_captions(["--format", "vtt", *args], lines)
                self.assertEqual(run.returncode, 0, run.stderr)
                want = [(s, e, text, times if args else []) for s, e, text, times in cues]
                self.assertEqual(self.meant(run.stdout), want)
                self.assertEqual(self.cues_of(run.stdout), want)

    def test_the_demo_recording(self):
        wav = os.path.join(self.tmp, "demo.wav")
        make_tones.write_tones(wav, make_tones.even_schedule(100)[0], 62.0)
        worker = harness.run_worker([wav], model="tdt")
        self.assertEqual(worker.status, 0, worker.stderr)
        words = [w["text"] for w in harness.all_words(worker)]
        for args in ([], ["--words"]):
            with self.subTest(args=args):
                run = run_captions(["--format", "vtt", *args], worker.stdout)
                self.assertEqual(run.returncode, 0, run.stderr)
                meant = self.meant(run.stdout)
                # Every word of the run, in order, once.
                self.assertEqual(" ".join(text for _, _, text, _ in meant).split(), words)
                self.assertEqual(bool(args), any(times for *_, times in meant))
                self.assertEqual(self.cues_of(run.stdout), meant)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
