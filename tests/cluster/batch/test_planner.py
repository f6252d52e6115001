"""worker-batch's planner without running anything: shares, shards, login
grouping, output names, names shown to a person, the memory guard and the
command line's errors."""

import os
import subprocess
import sys
import tempfile
import unittest

# The planner's modules from the source tree, without byte-code caches there.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "src", "batch"))
from worker_batch.cpu_claim import claim_share, try_claim  # noqa: E402
from worker_batch.inputs import duplicate_output, output_rel, shard_of  # noqa: E402
from worker_batch.options import parse_args  # noqa: E402
from worker_batch.out_folder import PART_RE  # noqa: E402
from worker_batch.plan import (default_per, make_shares, parse_login, plan_logins,  # noqa: E402
                               plan_per, run_memory, runs_at_once, workers_of)
from worker_batch.program import UsageError, VERSION  # noqa: E402
from worker_batch.shown import hex_arg, printable, printable_text  # noqa: E402
from worker_batch.summary import reason_from_err, summary_lines  # noqa: E402


class Shares(unittest.TestCase):
    def test_shares_cover_the_mask_and_are_at_least_per(self):
        # (processors, per, the share sizes)
        cases = [(15, 5, [5, 5, 5]), (15, 4, [5, 5, 5]), (16, 5, [6, 5, 5]), (15, 1, [1] * 15),
                 (15, 2, [3, 2, 2, 2, 2, 2, 2]), (3, 5, [3]), (1, 1, [1]), (4, 2, [2, 2])]
        for n, per, sizes in cases:
            with self.subTest(n=n, per=per):
                cpus = list(range(100, 100 + n))
                shares = make_shares(cpus, per)
                self.assertEqual([len(s) for s in shares], sizes)
                self.assertEqual([c for s in shares for c in s], cpus)

    def test_the_default_share_divides_the_processors_among_the_inputs(self):
        # (processors, inputs to run, runs the memory holds, share)
        cases = [(15, 48, None, 1), (15, 15, None, 1), (15, 12, None, 1), (15, 3, None, 5),
                 (15, 2, None, 7), (15, 1, None, 15), (64, 4, None, 16), (4, 1, None, 4),
                 (15, 0, None, 15), (1, 5, None, 1), (15, 48, 3, 5), (15, 48, 100, 1),
                 (15, 2, 1, 15), (15, 48, 0, 15)]
        for processors, inputs, memory, share in cases:
            with self.subTest(processors=processors, inputs=inputs, memory=memory):
                self.assertEqual(default_per(processors, inputs, memory), share)

    def test_the_default_share_counts_the_runs_the_memory_holds(self):
        model = 68 * 1000 * 1000
        need = run_memory(model, 1)
        # (available, share) on 15 processors for 48 inputs
        for available, share in [(None, 1), (3 * need, 5), (3 * need - 1, 7), (0, 15)]:
            with self.subTest(available=available):
                self.assertEqual(plan_per(15, 48, model, available), share)

    def test_runs_at_once_keep_to_the_available_memory(self):
        mib = 1 << 20
        # The peaks measured on the bench models, (files MiB, share, peak
        # MiB): the estimate must cover each, and not by more than half.
        for files, share, peak in [(0.02, 1, 54), (64.6, 1, 146), (64.6, 5, 140),
                                   (64.6, 15, 197), (768.7, 1, 1038), (768.7, 15, 1199)]:
            with self.subTest(files=files, share=share):
                need = run_memory(int(files * mib), share) / mib
                self.assertGreaterEqual(need, peak)
                self.assertLess(need, 1.5 * peak)
        model = 68 * 1000 * 1000
        need = run_memory(model, 1)
        ones = [[k] for k in range(15)]
        # (shares, available, runs)
        cases = [(ones, None, 15), (ones, 100 * need, 15), (ones, 4 * need + mib, 4),
                 (ones, need - 1, 1), (ones, 0, 1), ([list(range(15))], 10 * need, 1),
                 ([list(range(14))], 2 * run_memory(model, 14), 1)]
        for shares, available, runs in cases:
            with self.subTest(shares=len(shares), available=available):
                self.assertEqual(runs_at_once(shares, available, model), runs)
        self.assertEqual([workers_of(s) for s in (1, 5, 9, 10, 13, 14, 17)],
                         [1, 1, 1, 2, 2, 3, 3])


class Shards(unittest.TestCase):
    def test_shards_keep_the_assignment_of_earlier_versions(self):
        # Shards of a submission still running must not move: the first
        # four bytes of the name's MD5, big-endian, modulo N.
        cases = [("first take.wav", 7, 0), ("first take.wav", 3, 2), ("sub/o'clock.flac", 7, 6),
                 ("sub/o'clock.flac", 3, 1), ("a/b/c.wav", 3, 0), ("é.wav", 3, 1)]
        for rel, count, shard in cases:
            with self.subTest(rel=rel, count=count):
                self.assertEqual(shard_of(rel, count), shard)

    def test_every_name_in_exactly_one_shard_and_spread(self):
        names = [f"folder/{k}.wav" for k in range(300)]
        counts = [0] * 4
        for name in names:
            counts[shard_of(name, 4)] += 1
        self.assertEqual(sum(counts), 300)
        self.assertGreater(min(counts), 40, counts)


class Logins(unittest.TestCase):
    def test_logins_of_one_machine_split_its_runs(self):
        one, other = "boot:1:2", "boot:3:4"
        # (logins, answers, plan)
        cases = [
            (["alpha", "beta"], {"alpha": (3, one), "beta": (3, one)}, [(2, "alpha"), (1, "beta")]),
            (["alpha", "beta"], {"alpha": (3, one), "beta": (4, other)},
             [(3, "alpha"), (4, "beta")]),
            (["2/alpha", "2/beta"], {"alpha": (1, one), "beta": (1, one)},
             [(2, "alpha"), (2, "beta")]),
            (["gamma", "alpha"], {"alpha": (2, one)}, [(2, "alpha")]),
            (["a", "b", "c"], {"a": (1, one), "b": (1, one), "c": (1, one)},
             [(1, "a"), (1, "b"), (1, "c")]),
            (["1/:", ":"], {":": (4, one)}, [(1, ":"), (4, ":")]),
            (["gamma"], {}, []),
        ]
        for logins, answers, plan in cases:
            with self.subTest(logins=logins):
                self.assertEqual(plan_logins(logins, answers), plan)

    def test_a_count_before_a_login(self):
        for login, parsed in [("3/alpha", (3, "alpha")), ("alpha", (None, "alpha")),
                              ("user@host", (None, "user@host")), ("10/:", (10, ":"))]:
            with self.subTest(login=login):
                self.assertEqual(parse_login(login), parsed)


class Names(unittest.TestCase):
    def test_output_names(self):
        # (input, folder it was found in, rel)
        cases = [("/srv/in/a/b.wav", "/srv/in", "a/b.wav"), ("/srv/in/b.wav", "/srv/in", "b.wav"),
                 ("/x.wav", "/", "x.wav"), ("rel/dir/c.flac", None, "c.flac"),
                 ("c.flac", None, "c.flac"), ("new\nline.wav", None, "new\nline.wav")]
        for name, folder, rel in cases:
            with self.subTest(name=name):
                self.assertEqual(output_rel(name, folder), rel)

    def test_two_inputs_with_one_output(self):
        self.assertIsNone(duplicate_output([("/a/x.wav", "x.wav"), ("/a/y.wav", "y.wav")]))
        self.assertEqual(duplicate_output([("/a/x.wav", "x.wav"), ("/b/x.wav", "x.wav")]),
                         ("/a/x.wav", "/b/x.wav", "x.wav"))

    def test_names_shown_to_a_person_have_no_raw_control_characters(self):
        bad = os.fsdecode(b"caf\xe9.wav")
        # (name, shown)
        cases = [("plain name.wav", "plain name.wav"), ("new\nline.wav", "$'new\\nline.wav'"),
                 ("it's\tx", "$'it\\'s\\tx'"), ("\x1b[2Jclear", "$'\\E[2Jclear'"),
                 (bad, "$'caf\\xe9.wav'"), ("é.wav", "é.wav")]
        for name, shown in cases:
            with self.subTest(name=name):
                self.assertEqual(printable(name), shown)
        for text in ["ffmpeg failed: \x1b]0;title\x07 \x1b[31mred", "a\rb", "\x9bc"]:
            with self.subTest(text=text):
                shown = printable_text(text)
                self.assertFalse(any(ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 for c in shown), shown)

    def test_names_for_the_joblog_are_text_and_come_back(self):
        for name in ["/srv/a b/c'd.wav", "/srv/new\nline.wav", "/srv/tab\there", "hex:abc",
                     os.fsdecode(b"/srv/caf\xe9.wav")]:
            with self.subTest(name=name):
                arg = hex_arg(name)
                self.assertFalse(any(ord(c) < 0x20 for c in arg))
                arg.encode("utf-8")
                if arg.startswith("hex:"):
                    self.assertEqual(os.fsdecode(bytes.fromhex(arg[4:])), name)
                else:
                    self.assertEqual(arg, name)

    def test_temporary_names_name_their_run(self):
        # (name, the run folder's tag or None when it is no temporary file)
        cases = [(".a b.wav.jsonl.k3_9zq0a.part", "k3_9zq0a"), (".x.flac.err.abcdefgh.part", "abcdefgh"),
                 (".new\nline.wav.srt.00000000.part", "00000000"), ("a.wav.jsonl", None),
                 (".a.wav.jsonl.short.part", None), (".a.wav.mp4.abcdefgh.part", None),
                 ("a.wav.jsonl.abcdefgh.part", None)]
        for name, tag in cases:
            with self.subTest(name=name):
                match = PART_RE.match(name)
                self.assertEqual(match.group(1) if match else None, tag)

    def test_reasons_from_err_files(self):
        # (the .err's bytes, the reason)
        cases = [(b"engine noise\nerror: ffmpeg failed: [mp3] bad\nnotes.mp3: Invalid\n",
                  "ffmpeg failed: [mp3] bad"),
                 (b"error: interrupted\nworker-batch: timed out after 3 s\n", "timed out after 3 s"),
                 (b"something\nlast words\n", "last words"), (b"", "no report")]
        for data, reason in cases:
            with self.subTest(data=data):
                self.assertEqual(reason_from_err(data), reason)

    def test_summary(self):
        self.assertEqual(summary_lines(3, 1, [("/in/a\nb.wav", "bad \x1b[31m")]),
                         ["worker-batch: 3 done, 1 skipped, 1 failed",
                          "worker-batch: failed: $'/in/a\\nb.wav': bad \\E[31m"])


class CommandLine(unittest.TestCase):
    def test_usage_errors(self):
        m, o = ["--model", "m"], ["--out", "o"]
        cases = {
            "no model": ([*o, "in"], "--model is required"),
            "per not a number": ([*m, *o, "--per", "x", "in"], "--per: not a positive number: x"),
            "format": ([*m, *o, "--format", "jsonl,docx", "in"],
                       "--format: jsonl, srt, vtt or txt, not docx"),
            "timeout": ([*m, *o, "--timeout", "0", "in"],
                        "--timeout: not a positive number of seconds: 0"),
            "timeout not a number": ([*m, *o, "--timeout", "1m", "in"],
                                     "--timeout: not a positive number of seconds: 1m"),
            "progress": ([*m, *o, "--progress", "-1", "in"], "--progress: not a number of seconds"),
            "no login": ([*m, *o, "--sshlogin", ",", "in"], "--sshlogin: no login in ,"),
            "control characters": ([*m, *o, "--x\x1b", "in"], "unknown option: $'--x\\E'"),
        }
        for name, (args, message) in cases.items():
            with self.subTest(case=name):
                with self.assertRaises(UsageError) as caught:
                    parse_args(args)
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))

    def test_options(self):
        o = parse_args(["--model", "m", "--out", "o", "--format", "vtt,jsonl,srt", "--per",
                           "07", "--shard", "1/4", "--timeout", "2.5", "--from", "list", "--",
                           "--odd", "-"])
        self.assertEqual((o.formats, o.per, o.shard, o.timeout), (("srt", "vtt"), 7, (1, 4), "2.5"))
        self.assertEqual(o.names, [("list", "list"), ("arg", "--odd"), ("arg", "-")])
        self.assertEqual(parse_args(["--model", "m", "--version"]), "version")

    def test_version_is_the_projects(self):
        self.assertEqual(VERSION, os.environ.get("WORKER_PROJECT_VERSION", VERSION))


class ProcessorClaims(unittest.TestCase):
    def test_a_share_is_claimed_whole_or_not_at_all_and_held_by_a_child(self):
        with tempfile.TemporaryDirectory() as locks:
            first = try_claim(locks, [0, 1])
            self.assertEqual(first.cpus, [0, 1])
            # One processor of it taken: the overlapping share is refused
            # and leaves its other processor free.
            self.assertIsNone(try_claim(locks, [1, 2]))
            with try_claim(locks, [2]) as third:
                self.assertEqual(third.cpus, [2])
            # Round the list from the asked share to the first free one.
            other = claim_share(locks, [[0, 1], [2], [3]], first=0, wait=False)
            self.assertEqual(other.cpus, [2])
            self.assertIsNone(claim_share(locks, [[0, 1], [2]], wait=False))
            other.release()
            # A child that inherits the locks keeps the share after its
            # parent lets go, until it ends.
            child = subprocess.Popen(["sleep", "30"], pass_fds=first.fds)
            try:
                first.release()
                self.assertIsNone(try_claim(locks, [0]))
            finally:
                child.kill()
                child.wait()
            again = claim_share(locks, [[0, 1]], wait=False)
            self.assertEqual(again.cpus, [0, 1])
            # Waiting for a share ends when the run is told to stop.
            self.assertIsNone(claim_share(locks, [[0]], stopping=lambda: True))
            again.release()


if __name__ == "__main__":
    unittest.main()
