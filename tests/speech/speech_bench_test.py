"""The speech benchmark's scoring on made-up results, so that its figures
are right on the day a real model comes: the normalising of words, the edit
distance, words in their spans, start differences, the silences between
words, where cuts fall and the words lost or doubled at them."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench" / "tools"))

import speech_bench as sb  # noqa: E402

SPANS = [
    {"text": "In the beginning God created the heaven and the earth.", "start": 0.5, "end": 3.5},
    {"text": "And God said, Let there be light: and there was light.", "start": 4.5, "end": 7.0},
    {"text": "Joseph's brethren came.", "start": 9.0, "end": 10.0},
]


def words_at(text, start, step=0.25):
    """Made-up worker words, one every step seconds from start."""
    return [{"text": t, "start": start + k * step, "end": start + k * step + 0.2} for k, t in enumerate(text.split())]


class ScoringTest(unittest.TestCase):
    def test_normal_words(self):
        cases = [
            ("And God said, Let there be light:", ["and", "god", "said", "let", "there", "be", "light"]),
            ("Joseph's brethren; 'twas 'Eden'.", ["joseph's", "brethren", "twas", "eden"]),
            ("LORD God -- the well-watered plain", ["lord", "god", "the", "well", "watered", "plain"]),
            ("", []),
            ("...", []),
        ]
        for text, words in cases:
            with self.subTest(text=text):
                self.assertEqual(sb.normal_words(text), words)

    def test_edits_and_word_error_rate(self):
        ref = "a b c d e".split()
        cases = [
            ("a b c d e", (0, 0, 0), 0.0),
            ("a x c d e", (1, 0, 0), 20.0),
            ("a c d e", (0, 1, 0), 20.0),
            ("a b b c d e", (0, 0, 1), 20.0),
            ("", (0, 5, 0), 100.0),
            ("e d c b a", (4, 0, 0), 80.0),
            ("x a b c d e y z", (0, 0, 3), 60.0),
        ]
        for hyp, counts, rate in cases:
            with self.subTest(hyp=hyp):
                self.assertEqual(sb.edits(ref, hyp.split()), counts)
                self.assertAlmostEqual(sb.wer(ref, hyp.split()), rate)
        self.assertEqual(sb.wer([], []), 0.0)

    def test_alignment_pairs_every_word_once(self):
        ref, hyp = "the heaven and the earth".split(), "heaven and and the birth".split()
        pairs = sb.align(ref, hyp)
        self.assertEqual([i for i, _ in pairs if i is not None], list(range(len(ref))))
        self.assertEqual([j for _, j in pairs if j is not None], list(range(len(hyp))))

    def test_words_inside_their_spans_and_by_sentence(self):
        words = sb.timed_words(words_at("in the beginning", 0.4) + words_at("light", 7.1) +
                               words_at("stray", 8.0) + words_at("brethren", 9.95))
        inside, total = sb.inside_their_spans(SPANS, words)
        # "in" starts 0.1 s early, within bounds; "light" ends 0.3 s late; "stray" is in no span.
        self.assertEqual((inside, total), (4, 6))
        groups, outside = sb.by_sentence(SPANS, words)
        self.assertEqual([[w for w, _, _ in g] for g in groups], [["in", "the", "beginning"], ["light"], ["brethren"]])
        self.assertEqual([w for w, _, _ in outside], ["stray"])

    def test_start_differences_only_of_the_same_words(self):
        alone = [sb.timed_words(words_at("and god said let there be light", 4.5))]
        worker = [[(w, s + 0.04, e) for w, s, e in alone[0] if w != "said"] + [("extra", 7.0, 7.1)]]
        worker[0][0] = ("an", 4.5, 4.7)
        differences = sb.start_differences(worker, alone)
        self.assertEqual(len(differences), 5)  # not "an", "said" or "extra"
        for d in differences:
            self.assertAlmostEqual(d, 0.04)
        self.assertAlmostEqual(sb.percentile([3, 1, 2, 4], 0.5), 3)
        self.assertAlmostEqual(sb.percentile(list(range(100)), 0.95), 95)

    def test_silences_between_words_inside_and_between_sentences(self):
        groups = [[("a", 0.5, 0.7), ("b", 0.9, 1.0), ("c", 2.5, 3.0)], [], [("d", 4.0, 4.5)], [("e", 4.7, 5.0)]]
        within, between = sb.word_gaps(groups)
        self.assertEqual([round(g, 6) for g in within], [0.2, 1.5])
        self.assertEqual([round(g, 6) for g in between], [1.0, 0.2])
        self.assertEqual(sb.word_gaps([[], []]), ([], []))

    def test_cuts_inside_sentences_against_pauses(self):
        windows = [{"start": 0.0, "end": 2.0}, {"start": 2.0, "end": 4.0}, {"start": 4.0, "end": 9.5},
                   {"start": 9.5, "end": 12.0}]
        self.assertEqual(sb.cuts_of(windows), [2.0, 4.0, 9.5])
        self.assertEqual(sb.placement(SPANS, sb.cuts_of(windows)), (2, 1, [0, 2]))
        self.assertEqual(sb.blind_cuts(95.0), [30.0, 60.0, 90.0])
        self.assertEqual(sb.blind_cuts(90.0), [30.0, 60.0])

    def test_cuts_in_a_voices_sound_against_gaps_between_words(self):
        import numpy as np

        def at(seconds):
            return round(seconds * sb.RATE)

        samples = np.zeros(at(12), dtype="<i2")
        # The first sentence (0.5-3.5 s): sound, a gap between words at 2.0-2.2 s, sound fading out at its end.
        for start, end, level in ((0.5, 2.0, 8000), (2.2, 3.45, 8000), (3.45, 3.5, 4)):
            samples[at(start):at(end)] = (level * np.sin(np.arange(at(end) - at(start)) * 0.3)).astype("<i2")
        self.assertEqual(sb.in_sound(samples, SPANS, [1.0, 2.1, 3.48]), 1)
        # A cut in a pause is not inside a sentence; the second sentence here is silent.
        self.assertEqual(sb.in_sound(samples, SPANS, [4.0, 5.0]), 0)

    def test_words_lost_and_doubled_where_cuts_fall(self):
        alone = [sb.timed_words(words_at(s["text"], s["start"])) for s in SPANS]
        worker = [list(g) for g in alone]
        del worker[0][4]  # a word lost at the cut in the first sentence
        worker[2].insert(1, worker[2][0])  # a word doubled in the third
        worker[1] = worker[1][1:]  # a loss in a sentence no cut falls inside does not count
        self.assertEqual(sb.lost_and_doubled([0, 2], worker, alone), (1, 1))
        self.assertEqual(sb.lost_and_doubled([], worker, alone), (0, 0))


if __name__ == "__main__":
    unittest.main()
