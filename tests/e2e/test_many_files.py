"""The README's command for many files at once, run as it stands with GNU
parallel over three generated recordings, one of them damaged: a transcript
beside each with the bytes of a single run, the damaged one's exit status in
the joblog and its error line kept beside it, and --resume-failed running
again only that one once it is mended."""

import csv
import os
import subprocess

import harness
from harness import ONE_CPU, MediaTestCase, run_worker

import make_tones

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
# Two processors a job: the plan of each run is 1 worker with 1 engine
# thread, the plan of a single run on ONE_CPU, so the lines are grouped alike
# (a run on 10 or more processors would put the 5 windows of 100 s in one line).
PER = "2"


def readme_command():
    """The indented shell block of the README's section "Many files at once"
    that defines transcribe_all."""
    with open(README) as f:
        text = f.read()
    section = text.split("\n## Many files at once\n", 1)[1].split("\n## ", 1)[0]
    blocks, block = [], []
    for line in section.split("\n") + [""]:
        if line.startswith("    ") or (block and line == ""):
            block.append(line[4:])
        elif block:
            blocks.append("\n".join(block))
            block = []
    return next(b for b in blocks if "transcribe_all() {" in b)


class ManyFiles(MediaTestCase):
    # name: (tone count, seconds); each name has a space or a quote for the shell to keep.
    RECORDINGS = {"first take.wav": (60, 40.0), "o'clock.flac": (165, 100.0)}
    DAMAGED = "damaged recording.wav"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.recordings = cls.path("recordings")
        cls.transcripts = cls.path("transcripts")
        os.mkdir(cls.recordings)
        for name, (tones, seconds) in cls.RECORDINGS.items():
            cls.write_recording(name, tones, seconds)
        # A recording cut inside its header, which ffmpeg cannot read.
        wav = cls.write_recording(cls.DAMAGED, 20, 12.0)
        with open(wav, "r+b") as f:
            f.truncate(30)
        # GNU parallel keeps its files below HOME; the worker is found on PATH.
        os.mkdir(cls.path("home"))
        os.mkdir(cls.path("bin"))
        os.symlink(harness.WORKER, cls.path("bin/worker"))
        cls.script = cls.path("transcribe_all.sh")
        with open(cls.script, "w") as f:
            f.write(readme_command())

    @classmethod
    def write_recording(cls, name, tones, seconds):
        path = os.path.join(cls.recordings, name)
        wav = path if name.endswith(".wav") else path + ".wav"
        make_tones.write_tones(wav, make_tones.even_schedule(tones)[0], seconds)
        if wav != path:
            harness.transcode(wav, path)
            os.remove(wav)
        return path

    def transcribe_all(self, *args):
        env = dict(os.environ, model=os.path.join(harness.MODELS, "tdt"),
                   recordings=self.recordings, transcripts=self.transcripts, per=PER,
                   HOME=self.path("home"), LC_ALL="C",
                   PATH=os.pathsep.join([self.path("bin"), os.environ["PATH"]]))
        return subprocess.run(["bash", "-c", 'source "$0" && transcribe_all "$@"', self.script,
                               *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=600)

    def joblog(self):
        """[(input name, exit status)] for each line of the joblog, in order;
        the inputs are numbered in the order of their sorted names."""
        names = sorted(os.listdir(self.recordings), key=os.fsencode)
        with open(os.path.join(self.transcripts, "joblog"), newline="") as f:
            rows = list(csv.DictReader(f, delimiter="\t"))
        return [(names[int(row["Seq"]) - 1], int(row["Exitval"])) for row in rows]

    def single_run(self, name):
        return run_worker([os.path.join(self.recordings, name)], model="tdt", cpus=ONE_CPU)

    def output(self, name, suffix):
        path = os.path.join(self.transcripts, name + suffix)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def test_transcripts_joblog_and_resuming_the_failure(self):
        names = sorted(self.RECORDINGS) + [self.DAMAGED]
        singles = {name: self.single_run(name) for name in names}
        self.assertEqual(singles[self.DAMAGED].status, 1)

        first = self.transcribe_all()
        # parallel's status: how many runs failed.
        self.assertEqual(first.returncode, 1, first.stderr)
        self.assertEqual(sorted(self.joblog()),
                         sorted((name, singles[name].status) for name in names))
        for name in names:
            with self.subTest(recording=name):
                self.assertEqual(self.output(name, ".jsonl"), singles[name].stdout)
                if name == self.DAMAGED:
                    err = self.output(name, ".err").decode().rstrip("\n").split("\n")[-1]
                    self.assertEqual(err, singles[name].report)
                    self.assertTrue(err.startswith("error: ffmpeg failed: "), err)
                else:
                    self.assertIsNone(self.output(name, ".err"))

        kept = {name: os.stat(os.path.join(self.transcripts, name + ".jsonl")).st_mtime_ns
                for name in self.RECORDINGS}
        self.write_recording(self.DAMAGED, 20, 12.0)
        mended = self.single_run(self.DAMAGED)
        self.assertEqual(mended.status, 0, mended.stderr)
        again = self.transcribe_all("--resume-failed")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(self.joblog()[len(names):], [(self.DAMAGED, 0)])
        self.assertEqual(self.output(self.DAMAGED, ".jsonl"), mended.stdout)
        self.assertIsNone(self.output(self.DAMAGED, ".err"))
        for name, mtime in kept.items():
            with self.subTest(untouched=name):
                self.assertEqual(
                    os.stat(os.path.join(self.transcripts, name + ".jsonl")).st_mtime_ns, mtime)


if __name__ == "__main__":
    harness.main()
