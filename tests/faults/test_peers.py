"""The worker when its peers fail: ffmpeg killed from outside, the worker
itself ended by a signal, the reader of its output gone, all in the middle of
a file, with ffmpeg itself and with ffmpeg behind a wrapper script that runs
it as its own child. Nothing may be left running afterwards.

The media reaches ffmpeg through a FIFO that the test holds open, so the
middle of the file is a fixed place: ffmpeg has decoded what it was given
and waits, alive, for more. The worker has no timeout of its own and waits
with it; only the end of ffmpeg ends the run."""

import itertools
import os
import signal
import subprocess

import harness
import expectations
import make_tones

import faults_support as fs

THREE_MINUTES = 180.0
# Three windows (one transcript line) fit in it, six (a second line) do not;
# they do in the whole file, even before its end.
STALL_SECONDS = 100.0


class PeerFaults(harness.MediaTestCase):
    fifo_numbers = itertools.count()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fs.become_subreaper()
        schedule, _ = make_tones.even_schedule(295)
        wav = os.path.join(cls.tmp, "three-minutes.wav")
        make_tones.write_tones(wav, schedule, THREE_MINUTES)
        with open(wav, "rb") as f:
            cls.media = f.read()
        cls.stalled_media = cls.media[:make_tones.WAV_HEADER_BYTES
                                      + int(STALL_SECONDS * expectations.RATE) * 2]
        cls.wrapper = fs.write_wrapper(os.path.join(cls.tmp, "wrapped-ffmpeg"), harness.FFMPEG)
        # name: (--ffmpeg, whether the real ffmpeg is the child of a wrapper)
        cls.ffmpegs = {"plain ffmpeg": (harness.FFMPEG, False),
                       "wrapped ffmpeg": (cls.wrapper, True)}

    def tearDown(self):
        self.assertEqual(fs.reap_leftovers(), [], "processes left running")

    def start(self, media=None, stdout=subprocess.PIPE, ffmpeg=harness.FFMPEG):
        """The worker on a FIFO, fed with media unless it is None."""
        self.fifo = fs.FifoFeed(self.path(f"input-{next(self.fifo_numbers)}.fifo"))
        self.addCleanup(self.fifo.close)
        if media is not None:
            self.fifo.feed(media)
        run = fs.StreamingRun(harness.worker_command([self.fifo.path], ffmpeg=ffmpeg,
                                                     cpus=harness.ONE_CPU),
                              stdout=stdout)
        self.addCleanup(run.kill)
        return run

    @staticmethod
    def decoders(run, wrapped):
        """The pids of the worker's child and, under a wrapper, of the
        wrapper's child: the real ffmpeg is the last."""
        child = run.ffmpeg_pid()
        return [child, fs.first_child(child)] if wrapped else [child]

    def assert_all_gone(self, pids, seconds=fs.WATCHDOG_SECONDS):
        for pid in pids:
            self.assertTrue(fs.wait_until(lambda: fs.is_gone(pid), seconds), f"{pid} is left")

    def test_ffmpeg_killed_from_outside(self):
        cases = {
            # Given 100 s and waiting for more: exactly one line can be decoded.
            "waiting for more input": (self.stalled_media, True),
            # Given the whole file: killed while the worker is still decoding.
            "with input left to decode": (self.media, False),
        }
        for (ffmpeg, (program, wrapped)), (name, (media, stalled)) in itertools.product(
                self.ffmpegs.items(), cases.items()):
            with self.subTest(ffmpeg=ffmpeg, case=name):
                run = self.start(media, ffmpeg=program)
                seen = run.wait_for_lines(2)
                decoders = self.decoders(run, wrapped)
                os.kill(decoders[-1], signal.SIGKILL)
                status, stdout, stderr = run.finish()
                self.assertEqual(status, 1, stderr)
                if wrapped:
                    # The text is the wrapper's: its shell may say how its child ended.
                    self.assertRegex(stderr, rb"\Aerror: ffmpeg failed: [^\n]*\n\Z")
                else:
                    self.assertEqual(stderr, b"error: ffmpeg failed: \n")
                lines = fs.check_lines(self, stdout)
                if stalled:
                    self.assertEqual(stdout.split(b"\n")[:2], seen)
                    self.assertEqual(len(lines), 2, "a transcript line after the failure")
                # The end of the file is never reached: its last window is dropped.
                self.assertLess(lines[-1]["end"], THREE_MINUTES)
                self.assert_all_gone(decoders)

    def test_worker_ended_by_a_signal_takes_ffmpeg_with_it(self):
        # Without a handler the worker dies at once; its child, stalled on
        # its input, would otherwise wait there for ever.
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL):
            with self.subTest(fs.signal_name(number)):
                run = self.start(self.stalled_media)
                run.wait_for_lines(2)
                ffmpeg = run.ffmpeg_pid()
                # Past its last write: only the end of the worker can end it now.
                self.assertTrue(fs.wait_until(lambda: fs.reading_from(ffmpeg, self.fifo.path)))
                os.kill(run.pid, number)
                status, stdout, _ = run.finish()
                self.assertEqual(status, -number)
                fs.check_lines(self, stdout)
                self.assertTrue(fs.wait_until(lambda: fs.is_gone(ffmpeg), 10),
                                "ffmpeg outlived the worker")

    def test_wrapped_ffmpeg_outlives_a_signalled_worker_until_it_writes(self):
        # Only the worker's own child is killed when a signal ends the worker:
        # the wrapper's child, stalled on its input, lives on, and ends at its
        # next write to the output that nobody reads any more.
        run = self.start(self.stalled_media, ffmpeg=self.wrapper)
        run.wait_for_lines(2)
        wrapper, ffmpeg = self.decoders(run, True)
        self.assertTrue(fs.wait_until(lambda: fs.reading_from(ffmpeg, self.fifo.path)))
        os.kill(run.pid, signal.SIGTERM)
        status, stdout, _ = run.finish()
        self.assertEqual(status, -signal.SIGTERM)
        fs.check_lines(self, stdout)
        self.assert_all_gone([wrapper], 10)
        self.fifo.feed(self.media[len(self.stalled_media):])
        self.assert_all_gone([ffmpeg])

    def test_reader_of_the_output_gone_mid_file(self):
        # name: (media fed while the reader is there, transcript lines it
        # reads, media fed once it is gone: enough for the next line)
        cases = {
            "before the first transcript line": (None, 0, self.stalled_media),
            "after the first transcript line": (self.stalled_media, 1,
                                                self.media[len(self.stalled_media):]),
        }
        # A wrapped ffmpeg, blocked on a full output, used to keep the worker
        # waiting for ever: the watchdog ends such a run.
        for (ffmpeg, (program, wrapped)), (name, (before, transcript_lines, after)) in \
                itertools.product(self.ffmpegs.items(), cases.items()):
            with self.subTest(ffmpeg=ffmpeg, case=name):
                read_end, write_end = os.pipe()
                with os.fdopen(read_end, "rb") as reader:
                    run = self.start(before, stdout=write_end, ffmpeg=program)
                    os.close(write_end)
                    self.assertEqual(reader.readline(), b'{"ready":true}\n')
                    for _ in range(transcript_lines):
                        self.assertTrue(reader.readline().startswith(b'{"end":'))
                    decoders = self.decoders(run, wrapped)
                self.fifo.feed(after)
                status, _, stderr = run.finish()
                self.assertEqual(status, 1, stderr)
                self.assertEqual(stderr, b"error: Broken pipe (os error 32)\n")
                self.assert_all_gone(decoders)


if __name__ == "__main__":
    harness.main()
