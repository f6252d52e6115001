"""The worker on real speech with a real model: WORKER_SPEECH_MODEL, else
the first model that scripts/fetch-model can have (downloaded once into the
cache folder). Without one the suite is skipped with the hub's answers as
its reason. The recordings are make_speech's, whose words and sentence spans
are known, and the spoken files that Debian ships."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import wave
from pathlib import Path

import numpy as np

from speech_support import ROOT, Unavailable, decoded, run_suite, worker_bin

sys.path[:0] = [str(ROOT / "bench" / "tools"), str(ROOT / "tests" / "cluster" / "batch")]

import fetch_model  # noqa: E402
import make_speech as ms  # noqa: E402
import speech_bench as sb  # noqa: E402

DEADLINE = 600  # seconds for one run on 2 processors
# Bounds well above what the model gives on clear synthesised speech, and
# well below what a lost window or a garbled decode gives.
SENTENCE_WER = 20.0
RECORDING_WER = 12.0
HUMAN_WER = 40.0
state = {}


def prepare():
    folder, why = sb.find_model(os.environ.get("WORKER_SPEECH_MODEL"))
    if folder is None:
        raise Unavailable("no real model can be had: " + why)
    state["model"] = folder
    try:
        for minutes in (1, 3):
            state[minutes] = ms.cached_recording(minutes)
    except ms.SpeechUnavailable as error:
        raise Unavailable(f"no synthesised speech: {error}") from error


def run_worker(*args, input_path, timeout=DEADLINE):
    """The worker's lines as JSON, after checking it exited 0."""
    run = subprocess.run([worker_bin(), "--model", str(state["model"]), "--ffmpeg", "ffmpeg", *args,
                          str(input_path)], capture_output=True, text=True, timeout=timeout)
    if run.returncode != 0:
        raise AssertionError(f"worker exited {run.returncode}: {run.stderr}")
    return [json.loads(line) for line in run.stdout.splitlines()]


def spoken(words):
    return [w for w, _, _ in sb.timed_words(words)]


def reference(spans):
    return [w for s in spans for w in sb.normal_words(s["text"])]


class RealModelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = state["model"]
        cls.recordings = {}
        for minutes in (1, 3):
            wav, meta = state[minutes]
            cls.recordings[minutes] = wav, json.loads(meta.read_text())["sentences"]

    def scratch(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        return Path(folder.name)

    def test_loads_through_int8_names_and_gives_the_ready_line(self):
        files = fetch_model.model_files(self.model)
        if not all(f.name.endswith(".int8.onnx") for f in files[:3]):
            self.skipTest(f"{self.model} is not an int8 export")
        lines = run_worker(input_path=ms.human_voices()[0][0])
        self.assertEqual(lines[0], {"ready": True})

    def test_a_short_sentence_comes_back_with_its_words(self):
        wav, spans = self.recordings[1]
        span = spans[0]
        with wave.open(str(wav)) as w:
            samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        clip = self.scratch() / "sentence.wav"
        ms.write_wav(clip, samples[round((span["start"] - 0.3) * ms.RATE):round((span["end"] + 0.3) * ms.RATE)])
        words = sb.words_of_lines(run_worker(input_path=clip))
        self.assertLessEqual(sb.wer(sb.normal_words(span["text"]), spoken(words)), SENTENCE_WER, words)

    def test_the_human_voices_say_their_names(self):
        # One run over all of them, a second of silence between, for one model load.
        voices = ms.human_voices()
        joined = self.scratch() / "voices.wav"
        pieces = [np.frombuffer(decoded(path), dtype="<i2") for path, _ in voices]
        silence = np.zeros(ms.RATE, dtype="<i2")
        ms.write_wav(joined, np.concatenate([x for piece in pieces for x in (piece, silence)]))
        hyp = spoken(sb.words_of_lines(run_worker(input_path=joined)))
        self.assertLessEqual(sb.wer([w for _, text in voices for w in text.split()], hyp), HUMAN_WER, hyp)

    def test_the_model_repositorys_own_recordings(self):
        # test_wavs/trans.txt, where an export carries one: a line a file, its
        # name (with or without .wav) and then its words.
        folder = self.model / "test_wavs"
        listing = folder / "trans.txt"
        if not listing.is_file():
            self.skipTest(f"{self.model} carries no test_wavs/trans.txt")
        cases = []
        for line in listing.read_text().splitlines():
            name, _, text = line.strip().partition(" ")
            path = folder / (name if name.endswith(".wav") else name + ".wav")
            if path.is_file() and text.strip():
                cases.append((path, text))
        self.assertTrue(cases, f"no recording named in {listing}")
        for path, text in cases:
            with self.subTest(path=path.name):
                hyp = spoken(sb.words_of_lines(run_worker(input_path=path)))
                self.assertLessEqual(sb.wer(sb.normal_words(text), hyp), SENTENCE_WER, hyp)

    @classmethod
    def three_minutes(cls):
        """The worker's lines on the 3-minute recording, run once for the cases that read them."""
        if "lines" not in state:
            state["lines"] = run_worker(input_path=cls.recordings[3][0])
        return state["lines"]

    def test_three_minutes_of_cuts_lose_and_double_no_word_and_keep_times_in_order(self):
        _, spans = self.recordings[3]
        words = sb.words_of_lines(self.three_minutes())
        starts = [w["start"] for w in words]
        self.assertEqual(starts, sorted(starts))
        self.assertTrue(all(w["start"] <= w["end"] for w in words))
        self.assertLessEqual(sb.wer(reference(spans), spoken(words)), RECORDING_WER)
        timed = sb.timed_words(words)
        inside, total = sb.inside_their_spans(spans, timed)
        self.assertGreaterEqual(inside, 0.98 * total)
        # Against the known text, sentence by sentence: a word the model hears
        # wrongly is a substitution; a window lost or decoded twice at a cut
        # is a run of deletions or insertions.
        groups, outside = sb.by_sentence(spans, timed)
        self.assertLessEqual(len(outside), 2, outside)
        for span, group in zip(spans, groups):
            with self.subTest(text=span["text"][:40]):
                _, deletions, insertions = sb.edits(sb.normal_words(span["text"]), [w for w, _, _ in group])
                self.assertLessEqual(deletions + insertions, 2, [w for w, _, _ in group])

    def test_start_on_real_speech(self):
        wav, spans = self.recordings[3]
        later = next(i for i, s in enumerate(spans) if s["start"] > 40)
        start = round(spans[later]["start"] - 0.15, 3)
        words = sb.words_of_lines(run_worker("--start", f"{start}", input_path=wav))
        self.assertGreaterEqual(words[0]["start"], start)
        self.assertLess(abs(words[0]["start"] - spans[later]["start"]), 0.4)
        self.assertLessEqual(sb.wer(reference(spans[later:]), spoken(words)), RECORDING_WER)

    def test_captions_of_real_speech_follow_the_cue_rules(self):
        transcript = self.scratch() / "speech.jsonl"
        transcript.write_text("".join(json.dumps(line) + "\n" for line in self.three_minutes()))
        srt = subprocess.run([os.environ["WORKER_CAPTIONS_BIN"], str(transcript)], capture_output=True, text=True,
                             check=True, timeout=60).stdout
        cues = re.findall(r"(\d+)\n(\d\d):(\d\d):(\d\d),(\d{3}) --> (\d\d):(\d\d):(\d\d),(\d{3})\n(.*?)\n\n", srt, re.S)
        self.assertGreater(len(cues), 10)
        seconds = lambda h, m, s, ms_: int(h) * 3600 + int(m) * 60 + int(s) + int(ms_) / 1000
        previous_end = 0.0
        for index, cue in enumerate(cues, 1):
            with self.subTest(cue=index):
                start, end, text = seconds(*cue[1:5]), seconds(*cue[5:9]), cue[9]
                self.assertEqual(int(cue[0]), index)
                self.assertGreaterEqual(end - start, 0.833 - 1e-9)
                self.assertLessEqual(end - start, 7.0 + 1e-9)
                self.assertGreaterEqual(start - previous_end, 0.083 - 1e-9 if index > 1 else 0)
                lines = text.split("\n")
                self.assertLessEqual(len(lines), 2)
                self.assertTrue(all(len(line) <= 42 for line in lines), lines)
                previous_end = end
        said = [w for cue in cues for w in sb.normal_words(cue[9])]
        lines = [json.loads(line) for line in transcript.read_text().splitlines()]
        self.assertEqual(said, spoken(sb.words_of_lines(lines)))

    def test_worker_batch_on_three_real_files(self):
        import batch_support

        folder = self.scratch()
        bin_dir = batch_support.install_tools(str(folder / "bin"))
        inputs = folder / "speech"
        inputs.mkdir()
        wav, spans = self.recordings[1]
        for fmt in ("wav", "mp3", "mp4"):
            os.symlink(ms.cached_recording(1, fmt=fmt)[0], inputs / f"speech.{fmt}")
        run = batch_support.run_batch(bin_dir, ["--model", str(self.model), "--out", str(folder / "out"),
                                                str(inputs)], timeout=DEADLINE)
        self.assertEqual(run.returncode, 0, run.stderr)
        for fmt in ("wav", "mp3", "mp4"):
            with self.subTest(fmt=fmt):
                lines = [json.loads(line) for line in (folder / "out" / f"speech.{fmt}.jsonl").read_text().splitlines()]
                self.assertEqual(lines[0], {"ready": True})
                self.assertLessEqual(sb.wer(reference(spans), spoken(sb.words_of_lines(lines))), RECORDING_WER)


if __name__ == "__main__":
    run_suite(prepare)
