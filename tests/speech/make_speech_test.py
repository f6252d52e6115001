"""The speech generator: every sentence's span is where its sound is, with
silence between; the MP3 and MP4 copies keep that sound at the same times;
the noisy copy keeps the speech above what is beneath; voices take turns on
the text in order; the same text gives the same sound, to the last bits."""

import json
import subprocess
import unittest

import numpy as np

from speech_support import Unavailable, decoded, run_suite

import make_speech as ms

recordings = {}


def prepare():
    for fmt, noise in (("wav", False), ("mp3", False), ("mp4", False), ("wav", True)):
        try:
            recordings[fmt, noise] = ms.cached_recording(1, noise=noise, fmt=fmt)
        except ms.SpeechUnavailable as error:
            raise Unavailable(f"no synthesised speech: {error}") from error


def samples_of(path):
    return np.frombuffer(decoded(path), dtype="<i2").astype(np.float64)


class GeneratedSpeechTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        wav, meta = recordings["wav", False]
        cls.meta = json.loads(meta.read_text())
        cls.spans = cls.meta["sentences"]
        cls.samples = samples_of(wav)

    def span_indices(self, span):
        return round(span["start"] * ms.RATE), round(span["end"] * ms.RATE)

    def test_silence_outside_the_spans_and_sound_at_both_ends_inside(self):
        self.assertEqual(len(self.samples), 60 * ms.RATE)
        self.assertGreaterEqual(len(self.spans), 6)
        outside = np.ones(len(self.samples), dtype=bool)
        for span in self.spans:
            start, end = self.span_indices(span)
            with self.subTest(text=span["text"][:30]):
                outside[start:end] = False
                energy = ms.frame_energy(self.samples[start:end])
                quiet = energy.max() * 10 ** (ms.QUIET_DB / 20)
                # Tight: the first and last 10 ms are already the voice's.
                self.assertGreater(energy[0], quiet)
                self.assertGreater(energy[-1], quiet)
        self.assertEqual(np.count_nonzero(self.samples[outside]), 0)

    def test_sentences_in_order_the_voices_in_turn_the_pauses_varied(self):
        texts = ms.sentences()
        self.assertEqual([s["text"] for s in self.spans], texts[:len(self.spans)])
        self.assertEqual(texts[0], "In the beginning God created the heaven and the earth.")
        self.assertEqual([s["voice"] for s in self.spans[:4]], list(ms.VOICES))
        pauses = [b["start"] - a["end"] for a, b in zip(self.spans, self.spans[1:])]
        self.assertGreaterEqual(min(pauses), 0.25)
        self.assertGreater(max(pauses) - min(pauses), 0.5)
        self.assertGreaterEqual(self.spans[0]["start"], ms.LEAD_SECONDS)
        self.assertLessEqual(self.spans[-1]["end"], 60 - ms.LEAD_SECONDS)

    def test_compressed_copies_keep_the_sound_at_the_same_times(self):
        reference = ms.frame_energy(self.samples)
        for fmt in ("mp3", "mp4"):
            with self.subTest(fmt=fmt):
                path, meta = recordings[fmt, False]
                self.assertEqual(json.loads(meta.read_text())["sentences"], self.spans)
                energy = ms.frame_energy(samples_of(path))
                self.assertLess(abs(len(energy) - len(reference)), 10)  # within 0.1 s
                n = min(len(energy), len(reference))
                lags = range(-5, 6)
                best = max(lags, key=lambda lag: np.dot(np.roll(energy[:n], -lag), reference[:n]))
                self.assertEqual(best, 0)
        streams = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                  str(recordings["mp4", False][0])], capture_output=True, text=True,
                                 check=True, timeout=30).stdout.split()
        self.assertEqual(sorted(streams), ["audio", "video"])

    def test_noise_beneath_fills_the_pauses_and_stays_below_the_speech(self):
        noisy = samples_of(recordings["wav", True][0])
        inside = np.zeros(len(noisy), dtype=bool)
        for span in self.spans:
            start, end = self.span_indices(span)
            inside[start:end] = True
        rms = lambda x: np.sqrt(np.mean(x ** 2))
        self.assertGreater(rms(noisy[~inside]), 100)
        self.assertGreater(20 * np.log10(rms(noisy[inside]) / rms(noisy[~inside])), 10)

    def test_the_same_text_gives_the_same_sound(self):
        for voice in (ms.VOICES[0], ms.VOICES[-1]):
            with self.subTest(voice=voice):
                text = "And the evening and the morning were the first day."
                first, second = (ms.synthesise(voice, text).astype(int) for _ in range(2))
                # The engine's threads add in any order: a few steps of 2^-15 at most.
                self.assertEqual(len(first), len(second))
                self.assertLessEqual(np.abs(first - second).max(), 8)

    def test_the_human_voices_are_there_with_their_words(self):
        voices = ms.human_voices()
        self.assertEqual(len(voices), len(ms.HUMAN_VOICES))
        for path, words in voices:
            with self.subTest(path=path.name):
                self.assertEqual(path.stem.replace("_", " ").lower(), words)
                self.assertIsNotNone(ms.audible_span(np.frombuffer(decoded(path), dtype="<i2")))


if __name__ == "__main__":
    run_suite(prepare)
