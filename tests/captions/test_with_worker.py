"""worker-captions on the real worker's output: ffmpeg reads every SRT and
WebVTT file back and muxes it into MP4 as mov_text with the same cues; the
long pause that starts a cue and a paragraph falls between the recordings'
runs of words, never inside one; and in a live pipe the first cue comes out
while the worker is still at work."""

import glob
import os
import select
import subprocess
import sys
import time

import harness
from harness import FFMPEG, ONE_CPU, MediaTestCase, run_worker, worker_command

import expectations
import make_tones

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from captions_support import (CAPTIONS, TIMEOUT_SECONDS, jsonl, line, parse_srt, parse_vtt,
                              run_captions)

# The spoken sounds of alsa-utils and a few of sound-theme-freedesktop.
DEBIAN_SOUNDS = sorted(glob.glob("/usr/share/sounds/alsa/*.wav")) + [
    f"/usr/share/sounds/freedesktop/stereo/{name}.oga"
    for name in ("audio-channel-side-right", "audio-channel-rear-left", "trash-empty")]
RUN_OF_TONES = 14  # tones in each run of the recording with pauses
PAUSE_SECONDS = 2.5  # of silence between its runs


def ffmpeg_text(*args):
    return subprocess.run([FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", *args],
                          capture_output=True, check=True, timeout=TIMEOUT_SECONDS).stdout.decode()


class Recordings(MediaTestCase):
    """The worker's lines of each recording, once for the class."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        demo = cls.path("demo.wav")
        make_tones.write_tones(demo, make_tones.even_schedule(100)[0], 62.0)
        # Runs of tones with silence between them.
        schedule = []
        for run in range(6):
            first = run * (RUN_OF_TONES * 0.6 + PAUSE_SECONDS)
            # Each run starts with a word of its own (token 0, "▁he").
            schedule += [(round(first + 0.2 + i * 0.6, 6), 0.4, i % 13)
                         for i in range(RUN_OF_TONES)]
        pauses = cls.path("pauses.wav")
        make_tones.write_tones(pauses, schedule, 6 * (RUN_OF_TONES * 0.6 + PAUSE_SECONDS))
        cls.recordings = {"demo": demo, "pauses": pauses}
        cls.recordings.update({os.path.basename(p): p for p in DEBIAN_SOUNDS})
        cls.lines = {}
        for name, path in cls.recordings.items():
            run = run_worker([path], model="tdt")
            assert run.status == 0, run.stderr
            cls.lines[name] = cls.path(name + ".jsonl")
            with open(cls.lines[name], "wb") as f:
                f.write(run.stdout)

    def captions(self, name, *args):
        run = run_captions([*args, self.lines[name]])
        self.assertEqual((run.returncode, run.stderr), (0, b""), name)
        return run.stdout.decode()


class RealClients(Recordings):
    def assert_same_cues(self, read_back, meant, what):
        self.assertEqual(read_back, meant, what)

    def test_ffmpeg_reads_srt_back(self):
        for name in self.lines:
            with self.subTest(recording=name):
                srt = self.captions(name)
                path = self.path(name + ".srt")
                with open(path, "w") as f:
                    f.write(srt)
                cues = parse_srt(srt)
                self.assertTrue(cues or name.endswith(".oga"), name)
                self.assertEqual(parse_srt(ffmpeg_text("-i", path, "-f", "srt", "-")), cues)

    def test_ffmpeg_reads_webvtt_back(self):
        for name in self.lines:
            for args in ([], ["--words"]):
                with self.subTest(recording=name, args=args):
                    vtt = self.captions(name, "--format", "vtt", *args)
                    path = self.path(name + ".vtt")
                    with open(path, "w") as f:
                        f.write(vtt)
                    meant = [(start, end, text) for start, end, text, _ in parse_vtt(vtt)]
                    self.assertEqual(parse_srt(ffmpeg_text("-i", path, "-f", "srt", "-")), meant)

    def test_ffmpeg_reads_awkward_words_back(self):
        lines = jsonl({"ready": True},
                      line(4.0, ("a<b", 0.1, 0.5), ("&", 0.6, 1.0), ("-->", 1.1, 1.5),
                           ("<unk>", 1.6, 2.0), ("日本語", 2.1, 2.5), ("e\u0301t\u00e9", 2.6, 2.9)),
                      line(360005.0, ("late", 360000.1, 360000.5)))
        shown = {
            # SubRip has no escapes: the angle brackets are written as quotation marks.
            "srt": "a\u2039b & --\u203a \u2039unk\u203a 日本語 e\u0301t\u00e9",
            "vtt": "a<b & --> <unk> 日本語 e\u0301t\u00e9",
        }
        for fmt, text in shown.items():
            with self.subTest(format=fmt):
                run = run_captions(["--format", fmt], lines)
                path = self.path(f"awkward.{fmt}")
                with open(path, "wb") as f:
                    f.write(run.stdout)
                self.assertEqual(parse_srt(ffmpeg_text("-i", path, "-f", "srt", "-")),
                                 [(100, 2900, text), (360000100, 360000933, "late")])

    def test_mov_text_in_mp4_keeps_the_cues(self):
        for name in ("demo", "pauses"):
            for fmt in ("srt", "vtt"):
                with self.subTest(recording=name, format=fmt):
                    subtitles = self.path(f"{name}.{fmt}")
                    with open(subtitles, "w") as f:
                        f.write(self.captions(name, "--format", fmt))
                    mp4 = self.path(f"{name}-{fmt}.mp4")
                    harness.ffmpeg("-i", self.recordings[name], "-i", subtitles, "-map", "0:a",
                                   "-map", "1:s", "-c:a", "aac", "-c:s", "mov_text", mp4)
                    with open(subtitles) as f:
                        text = f.read()
                    meant = parse_srt(text) if fmt == "srt" else [c[:3] for c in parse_vtt(text)]
                    self.assertGreater(len(meant), 3)
                    self.assertEqual(parse_srt(ffmpeg_text("-i", mp4, "-map", "0:s", "-f", "srt", "-")),
                                     meant)


class LongPause(Recordings):
    def test_no_paragraph_inside_a_run_of_words(self):
        for name in self.lines:
            if name == "pauses":
                continue
            with self.subTest(recording=name):
                self.assertNotIn("\n\n", self.captions(name, "--format", "txt"))

    def test_a_paragraph_and_a_new_cue_at_each_pause(self):
        text = self.captions("pauses", "--format", "txt")
        self.assertEqual(text.count("\n\n"), 5, text)
        run_ends = [(run + 1) * (RUN_OF_TONES * 0.6 + PAUSE_SECONDS) - PAUSE_SECONDS
                    for run in range(6)]
        for start, end, _ in parse_srt(self.captions("pauses")):
            # No cue spans a pause: each starts and ends within one run.
            run = next(i for i, run_end in enumerate(run_ends) if start / 1000 < run_end)
            self.assertLess(end / 1000, run_ends[run] + 1.0, (start, end))


class LivePipe(MediaTestCase):
    """worker | worker-captions with a stand-in for ffmpeg that paces the
    first 100 s of samples, then waits for the test before it writes the rest."""

    FIRST_SECONDS, TOTAL_SECONDS = 100.0, 160.0

    def test_the_first_cue_comes_before_the_worker_ends(self):
        wav = self.path("tones.wav")
        make_tones.write_tones(wav, make_tones.even_schedule(260)[0], self.TOTAL_SECONDS)
        with open(wav, "rb") as f:
            samples = f.read()[make_tones.WAV_HEADER_BYTES:]
        split = int(self.FIRST_SECONDS * expectations.RATE) * 2
        for part, data in (("first.raw", samples[:split]), ("rest.raw", samples[split:])):
            with open(self.path(part), "wb") as f:
                f.write(data)
        release = self.path("release.fifo")
        os.mkfifo(release)
        # 20 s of samples every 0.1 s.
        chunk = int(20 * expectations.RATE) * 2
        stand_in = harness.write_script(self.path("paced-ffmpeg"), f"""#!/usr/bin/python3
import sys, time
with open({self.path("first.raw")!r}, "rb") as f:
    while data := f.read({chunk}):
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        time.sleep(0.1)
with open({release!r}) as f:
    f.readline()
with open({self.path("rest.raw")!r}, "rb") as f:
    sys.stdout.buffer.write(f.read())
""")
        read_end, write_end = os.pipe()
        worker = subprocess.Popen(worker_command([wav], model="tdt", ffmpeg=stand_in, cpus=ONE_CPU),
                                  stdin=subprocess.DEVNULL, stdout=write_end)
        captions = subprocess.Popen([CAPTIONS, "--format", "vtt"], stdin=read_end,
                                    stdout=subprocess.PIPE)
        os.close(read_end)
        os.close(write_end)
        self.addCleanup(self.stop, worker, captions)

        out = b""
        deadline = time.monotonic() + 20
        while out.count(b"\n\n") < 2:  # the header, then one whole cue
            left = deadline - time.monotonic()
            self.assertTrue(left > 0 and select.select([captions.stdout], [], [], left)[0],
                            f"no cue while the worker runs: {out!r}")
            data = os.read(captions.stdout.fileno(), 65536)
            self.assertTrue(data, f"worker-captions ended first: {out!r}")
            out += data
        self.assertIsNone(worker.poll(), "the worker had ended before the first cue")
        with open(release, "w") as f:
            f.write("go\n")
        rest, _ = captions.communicate(timeout=TIMEOUT_SECONDS)
        self.assertEqual(worker.wait(timeout=TIMEOUT_SECONDS), 0)
        self.assertEqual(captions.returncode, 0)
        # The same file as from the worker's whole output at once.
        whole = run_worker([wav], model="tdt", cpus=ONE_CPU)
        self.assertEqual(out + rest, run_captions(["--format", "vtt"], whole.stdout).stdout)

    @staticmethod
    def stop(*processes):
        for process in processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            if process.stdout:
                process.stdout.close()


if __name__ == "__main__":
    harness.main()
