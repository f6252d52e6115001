#!/usr/bin/python3
"""The bench's mirror of the worker for the engine's Python API
(bench/tools/worker_mirror.py): the engine calls of a schedule, the words of
a window's tokens, the network files chosen. A fault here would make the
speed section compare the worker with a decoder doing other work."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "tools"))

from worker_mirror import engine_calls, network_file, words_of_tokens  # noqa: E402


class EngineCallsTest(unittest.TestCase):
    def test_calls_of_schedules(self):
        # (windows, windows a call, windows a group): the calls as (first, last + 1).
        cases = [
            ((0, 1, 3), []),
            ((1, 1, 3), [(0, 1)]),
            # Several workers: one window a call, groups of 3 x workers.
            ((10, 1, 9), [(i, i + 1) for i in range(10)]),
            # One worker, --batch 4: calls of 4 in groups of 12, the last call of each group shorter.
            ((15, 4, 12), [(0, 4), (4, 8), (8, 12), (12, 15)]),
            ((26, 4, 12), [(0, 4), (4, 8), (8, 12), (12, 16), (16, 20), (20, 24), (24, 26)]),
            # A call never spans two groups, even where the group is no multiple of the call.
            ((8, 4, 6), [(0, 4), (4, 6), (6, 8)]),
            # --batch 8 on a file shorter than one call.
            ((5, 8, 24), [(0, 5)]),
        ]
        for (count, per_call, per_group), expected in cases:
            with self.subTest(count=count, per_call=per_call, per_group=per_group):
                calls = engine_calls(count, per_call, per_group)
                self.assertEqual([(c.start, c.stop) for c in calls], expected)
                self.assertEqual([i for c in calls for i in c], list(range(count)))


class WordsOfTokensTest(unittest.TestCase):
    def test_words(self):
        cases = [
            ([], []),
            ([" he", "llo", " world"], ["hello", "world"]),
            # A window's first token opens a word without a space.
            (["llo", " world"], ["llo", "world"]),
            # Words the engine's text would join, since it drops the space before them.
            ([" 日本", " 日本"], ["日本", "日本"]),
            # Tokens of white space alone form nothing and open nothing: what follows still joins.
            ([" ", " a", "  ", "b"], ["ab"]),
            # Only a space opens a word; other white space joins.
            ([" a", "\tb"], ["ab"]),
        ]
        for tokens, expected in cases:
            with self.subTest(tokens=tokens):
                self.assertEqual(words_of_tokens(tokens), expected)


class NetworkFileTest(unittest.TestCase):
    def test_first_regular_file_in_the_worker_order(self):
        with tempfile.TemporaryDirectory() as folder:
            def make(name):
                with open(os.path.join(folder, name), "wb"):
                    pass

            self.assertIsNone(network_file(folder, "encoder"))
            make("encoder.onnx")
            make("encoder.fp32.onnx")
            self.assertEqual(network_file(folder, "encoder"), os.path.join(folder, "encoder.fp32.onnx"))
            # A folder or a dangling link of the first name is passed over; a link to a file counts.
            os.mkdir(os.path.join(folder, "encoder.int8.onnx"))
            os.symlink("missing", os.path.join(folder, "encoder.fp16.onnx"))
            self.assertEqual(network_file(folder, "encoder"), os.path.join(folder, "encoder.fp32.onnx"))
            os.symlink("encoder.onnx", os.path.join(folder, "decoder.int8.onnx"))
            self.assertEqual(network_file(folder, "decoder"), os.path.join(folder, "decoder.int8.onnx"))


if __name__ == "__main__":
    unittest.main()
