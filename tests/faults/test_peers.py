"""The worker when its peers fail: ffmpeg killed from outside, the worker
itself ended by a signal, the reader of its output gone, all in the middle of
a file. Nothing may be left running afterwards.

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

    def tearDown(self):
        self.assertEqual(fs.reap_leftovers(), [], "processes left running")

    def start(self, media=None, stdout=subprocess.PIPE):
        """The worker on a FIFO, fed with media unless it is None."""
        self.fifo = fs.FifoFeed(self.path(f"input-{next(self.fifo_numbers)}.fifo"))
        self.addCleanup(self.fifo.close)
        if media is not None:
            self.fifo.feed(media)
        run = fs.StreamingRun(harness.worker_command([self.fifo.path], cpus=harness.ONE_CPU),
                              stdout=stdout)
        self.addCleanup(run.kill)
        return run

    def test_ffmpeg_killed_from_outside(self):
        cases = {
            # Given 100 s and waiting for more: exactly one line can be decoded.
            "waiting for more input": (self.stalled_media, True),
            # Given the whole file: killed while the worker is still decoding.
            "with input left to decode": (self.media, False),
        }
        for name, (media, stalled) in cases.items():
            with self.subTest(name):
                run = self.start(media)
                seen = run.wait_for_lines(2)
                ffmpeg = run.ffmpeg_pid()
                os.kill(ffmpeg, signal.SIGKILL)
                status, stdout, stderr = run.finish()
                self.assertEqual(status, 1, stderr)
                self.assertEqual(stderr, b"error: ffmpeg failed: \n")
                lines = fs.check_lines(self, stdout)
                if stalled:
                    self.assertEqual(stdout.split(b"\n")[:2], seen)
                    self.assertEqual(len(lines), 2, "a transcript line after the failure")
                # The end of the file is never reached: its last window is dropped.
                self.assertLess(lines[-1]["end"], THREE_MINUTES)
                self.assertTrue(fs.wait_until(lambda: fs.is_gone(ffmpeg)), "ffmpeg is left")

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

    def test_reader_of_the_output_gone_mid_file(self):
        # name: (media fed while the reader is there, transcript lines it
        # reads, media fed once it is gone: enough for the next line)
        cases = {
            "before the first transcript line": (None, 0, self.stalled_media),
            "after the first transcript line": (self.stalled_media, 1,
                                                self.media[len(self.stalled_media):]),
        }
        for name, (before, transcript_lines, after) in cases.items():
            with self.subTest(name):
                read_end, write_end = os.pipe()
                with os.fdopen(read_end, "rb") as reader:
                    run = self.start(before, stdout=write_end)
                    os.close(write_end)
                    self.assertEqual(reader.readline(), b'{"ready":true}\n')
                    for _ in range(transcript_lines):
                        self.assertTrue(reader.readline().startswith(b'{"end":'))
                    ffmpeg = run.ffmpeg_pid()
                self.fifo.feed(after)
                status, _, stderr = run.finish()
                self.assertEqual(status, 1, stderr)
                self.assertEqual(stderr, b"error: Broken pipe (os error 32)\n")
                self.assertTrue(fs.wait_until(lambda: fs.is_gone(ffmpeg)), "ffmpeg is left")


if __name__ == "__main__":
    harness.main()
