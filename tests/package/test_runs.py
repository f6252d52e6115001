"""The demo, run from each package as a user installs it: the archive
unpacked into an empty folder, the Debian package extracted (never
installed), each started directly and through a symbolic link on PATH. Each
must print exactly the bytes of the installed dist/bin/worker, with the
engine's libraries loaded from the package itself; worker-batch, through its
link on PATH, runs the package's worker beside it; worker-captions, through
its link, writes what dist/bin/worker-captions writes; worker-serve, through
its link, answers with the words of the demo run."""

import json
import os
import re
import subprocess
import time

import harness
import make_tones
import packages

# What scripts/demo transcribes: 100 evenly spaced tones in 62 s, as FLAC.
DEMO_TONES, DEMO_SECONDS = 100, 62.0
ENGINE_LIBRARIES = ("libsherpa-onnx-c-api.so", "libonnxruntime.so")


def clean_environment(path_first):
    """The environment of a run: PATH with path_first ahead of the system's
    folders, and no library path that could lend the program its libraries."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("LD_")}
    env["PATH"] = os.pathsep.join([path_first, "/usr/bin", "/bin"])
    return env


def loaded_libraries(program, env):
    """{library name: the file the dynamic loader picks} for program."""
    trace = subprocess.run([program], env=env | {"LD_TRACE_LOADED_OBJECTS": "1"},
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           check=True).stdout
    return dict(re.findall(r"^\s*(\S+) => (\S+)", trace, re.MULTILINE))


class PackagedRuns(harness.MediaTestCase):
    @classmethod
    def setUpClass(cls):
        packages.require_packages()
        super().setUpClass()
        wav = cls.path("demo.wav")
        make_tones.write_tones(wav, make_tones.even_schedule(DEMO_TONES)[0], DEMO_SECONDS)
        cls.recording = cls.path("demo.flac")
        harness.transcode(wav, cls.recording)
        cls.reference = cls.run_demo(os.environ["WORKER_DIST_BIN"], os.environ)
        assert cls.reference.status == 0, cls.reference.stderr
        assert len(cls.reference.transcripts) > 0
        cls.roots = {}
        for layout in packages.LAYOUTS:
            folder = cls.path(layout.name)
            os.mkdir(folder)
            cls.roots[layout.name] = layout.unpack(folder)
        # Where a user of the archive would link it from: another folder on PATH.
        os.mkdir(cls.path("links"))
        os.symlink(os.path.join(cls.roots["archive"], "bin/worker"), cls.path("links/worker"))

    @classmethod
    def run_demo(cls, program, env):
        return harness.run_worker([cls.recording], model="tdt", binary=program, env=env)

    def test_each_package_prints_what_dist_prints(self):
        archive, deb = self.roots["archive"], self.roots["deb"]
        # name: (the program started, the folder put first on PATH, the package's tree)
        cases = {
            "archive, bin/worker": (os.path.join(archive, "bin/worker"), self.tmp, archive),
            "archive, a link on PATH": ("worker", self.path("links"), archive),
            "deb, its program": (os.path.join(deb, packages.DEB_LAYOUT.tree, "bin/worker"),
                                 self.tmp, deb),
            "deb, its link usr/bin/worker on PATH": ("worker", os.path.join(deb, "usr/bin"), deb),
        }
        for name, (program, path_first, tree) in cases.items():
            with self.subTest(case=name):
                env = clean_environment(path_first)
                libraries = loaded_libraries(program, env)
                for library in ENGINE_LIBRARIES:
                    found = os.path.realpath(libraries[library])
                    self.assertTrue(found.startswith(os.path.realpath(tree) + "/"),
                                    f"{library} from {libraries[library]}")
                run = self.run_demo(program, env)
                self.assertEqual(run.status, 0, run.stderr)
                self.assertEqual(run.stderr, self.reference.stderr)
                self.assertEqual(run.stdout, self.reference.stdout)

    def test_worker_batch_runs_the_worker_beside_it(self):
        archive, deb = self.roots["archive"], self.roots["deb"]
        # Only worker-batch on PATH: it finds the worker beside where its link points.
        os.mkdir(self.path("batch-links"))
        os.symlink(os.path.join(archive, "bin/worker-batch"),
                   self.path("batch-links/worker-batch"))
        cases = {"archive, a link on PATH": self.path("batch-links"),
                 "deb, its link usr/bin/worker-batch on PATH": os.path.join(deb, "usr/bin")}
        for index, (name, path_first) in enumerate(cases.items()):
            with self.subTest(case=name):
                out = self.path(f"batch-out{index}")
                env = clean_environment(path_first) | {"TMPDIR": self.tmp, "HOME": self.tmp}
                # More processors a run than there are: one run on all of
                # them, as the reference ran.
                run = subprocess.run(["worker-batch", "--model", os.path.join(harness.MODELS, "tdt"),
                                      "--ffmpeg", harness.FFMPEG, "--per", "100000", "--out", out,
                                      self.recording], env=env, stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=300)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(os.path.join(out, "demo.flac.jsonl"), "rb") as f:
                    self.assertEqual(f.read(), self.reference.stdout)
        # Its modules are imported from the installed tree, which it leaves
        # as installed: no byte-code caches.
        for root in (archive, deb):
            caches = [folder for folder, _, _ in os.walk(root)
                      if os.path.basename(folder) == "__pycache__"]
            self.assertEqual(caches, [])

    def test_worker_serve_through_its_link(self):
        """worker-serve with the package's worker and ffmpeg-sandbox beside
        it: the demo over HTTP gives the reference's words."""
        words = [w["text"] for line in harness.parse_lines(self.reference.stdout)[1:]
                 for w in line["words"]]
        os.mkdir(self.path("serve-links"))
        os.symlink(os.path.join(self.roots["archive"], "bin/worker-serve"),
                   self.path("serve-links/worker-serve"))
        cases = {"archive, a link on PATH": self.path("serve-links"),
                 "deb, its link usr/bin/worker-serve on PATH":
                     os.path.join(self.roots["deb"], "usr/bin")}
        for index, (name, path_first) in enumerate(cases.items()):
            with self.subTest(case=name):
                env = clean_environment(path_first) | {"TMPDIR": self.tmp, "HOME": self.tmp,
                                                       "FFMPEG": harness.FFMPEG}
                log = self.path(f"serve{index}.log")
                with open(log, "wb") as err:
                    server = subprocess.Popen(
                        ["worker-serve", "--model", f"tdt={os.path.join(harness.MODELS, 'tdt')}",
                         "--ffmpeg", harness.FFMPEG, "--port", "0"], env=env,
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
                try:
                    url = None
                    for _ in range(600):
                        with open(log) as f:
                            found = re.search(r"listening on (http://\S+)", f.read())
                        if found or server.poll() is not None:
                            break
                        time.sleep(0.05)
                    self.assertIsNotNone(found, open(log).read())
                    url = found.group(1)
                    answer = subprocess.run(["curl", "-sS", "--max-time", "120", "-F",
                                             f"file=@{self.recording}",
                                             url + "/v1/audio/transcriptions"],
                                            capture_output=True, check=True, timeout=150)
                    self.assertEqual(json.loads(answer.stdout)["text"], " ".join(words))
                    server.terminate()
                    self.assertEqual(server.wait(60), 0)
                finally:
                    if server.poll() is None:
                        server.kill()
                        server.wait()

    def test_worker_captions_through_its_link(self):
        dist = os.path.join(os.path.dirname(os.environ["WORKER_DIST_BIN"]), "worker-captions")
        os.mkdir(self.path("caption-links"))
        os.symlink(os.path.join(self.roots["archive"], "bin/worker-captions"),
                   self.path("caption-links/worker-captions"))
        cases = {"archive, a link on PATH": self.path("caption-links"),
                 "deb, its link usr/bin/worker-captions on PATH":
                     os.path.join(self.roots["deb"], "usr/bin")}
        for fmt in ("srt", "vtt", "txt"):
            reference = subprocess.run([dist, "--format", fmt], input=self.reference.stdout,
                                       capture_output=True, check=True, timeout=60).stdout
            self.assertTrue(reference.strip())
            for name, path_first in cases.items():
                with self.subTest(case=name, format=fmt):
                    run = subprocess.run(["worker-captions", "--format", fmt],
                                         input=self.reference.stdout, capture_output=True,
                                         env=clean_environment(path_first), timeout=60)
                    self.assertEqual((run.returncode, run.stderr), (0, b""))
                    self.assertEqual(run.stdout, reference)

    def test_each_package_runs_ffmpeg_in_its_sandbox(self):
        for layout in packages.LAYOUTS:
            with self.subTest(package=layout.name):
                tree = os.path.join(self.roots[layout.name], layout.tree)
                run = harness.run_worker([self.recording], model="tdt",
                                         binary=os.path.join(tree, "bin/worker"),
                                         ffmpeg=os.path.join(tree, "bin/ffmpeg-sandbox"),
                                         env=clean_environment(self.tmp))
                self.assertEqual((run.status, run.stderr), (0, b""))
                self.assertEqual(run.stdout, self.reference.stdout)


if __name__ == "__main__":
    harness.main()
