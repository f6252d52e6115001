"""When transcript lines come out while ffmpeg is still at work: a group's
line as soon as the group is decoded, whatever ffmpeg does meanwhile, and
before an ffmpeg failure that came later is reported.

A stand-in for ffmpeg writes a given stretch of raw samples, whatever its
arguments, then stalls on a FIFO until the test lets it go on, or fails."""

import os
import select
import stat
import threading

import harness
import expectations
import make_tones

import faults_support as fs

# One processor: groups of three windows. Three windows are cut from the
# first 100 s whatever the quiet points, and the first line can only need them.
FIRST_SECONDS = 100.0
TOTAL_SECONDS = 160.0


def read_line(reader):
    """The next line, within the watchdog: a line held back fails the test."""
    ready, _, _ = select.select([reader], [], [], fs.WATCHDOG_SECONDS)
    if not ready:
        raise AssertionError("no line within the watchdog")
    return reader.readline()


class Pacing(harness.MediaTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fs.become_subreaper()
        schedule, _ = make_tones.even_schedule(260)
        wav = os.path.join(cls.tmp, "tones.wav")
        make_tones.write_tones(wav, schedule, TOTAL_SECONDS)
        with open(wav, "rb") as f:
            samples = f.read()[make_tones.WAV_HEADER_BYTES:]
        split = int(FIRST_SECONDS * expectations.RATE) * 2
        cls.first = cls.write(cls.path_of("first.raw"), samples[:split])
        cls.rest = cls.write(cls.path_of("rest.raw"), samples[split:])
        cls.bounds = expectations.window_bounds(make_tones.read_samples(wav)[0])

    @classmethod
    def path_of(cls, name):
        return os.path.join(cls.tmp, name)

    @staticmethod
    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)
        return path

    def tearDown(self):
        self.assertEqual(fs.reap_leftovers(), [], "processes left running")

    def stand_in(self, name, after_first):
        """An executable script that writes the first stretch, then runs the
        shell lines after_first."""
        path = self.path(name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\ncat '{self.first}'\n{after_first}\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def test_a_decoded_group_is_written_while_ffmpeg_stalls(self):
        release = self.path("release.fifo")
        os.mkfifo(release)
        ffmpeg = self.stand_in("stalling-ffmpeg", f"read line < '{release}'\ncat '{self.rest}'")
        run = fs.StreamingRun(harness.worker_command(["input.wav"], ffmpeg=ffmpeg,
                                                     cpus=harness.ONE_CPU))
        self.addCleanup(run.kill)
        # The stand-in writes nothing more until the line is out: a line held
        # back until more input comes never comes, and the watchdog fails it.
        ready, first_line = run.wait_for_lines(2)
        self.assertEqual(ready, b'{"ready":true}')
        self.assertEqual(harness.parse_lines(first_line + b"\n")[0]["end"],
                         self.bounds[2][1] / expectations.RATE)
        with open(release, "w") as f:
            f.write("go on\n")
        status, stdout, stderr = run.finish()
        self.assertEqual(status, 0, stderr)
        lines = fs.check_lines(self, stdout)
        self.assertEqual([line["end"] for line in lines[1:]],
                         expectations.line_ends(self.bounds, 3))

    def test_ffmpeg_failing_while_a_group_decodes_comes_after_its_line(self):
        # The failure follows the samples of the first group at once, so it
        # is seen while that group is still being decoded, or just after.
        ffmpeg = self.stand_in("failing-ffmpeg", "echo 'Invalid data found' >&2\nexit 1")
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                run = harness.run_worker(["input.wav"], ffmpeg=ffmpeg, cpus=harness.ONE_CPU)
                self.assertEqual(run.status, 1)
                self.assertEqual(run.stderr, b"error: ffmpeg failed: Invalid data found\n")
                lines = fs.check_lines(self, run.stdout)
                # The second group was still open: dropped undecoded.
                self.assertEqual([line["end"] for line in lines[1:]],
                                 [self.bounds[2][1] / expectations.RATE])

    def test_reader_gone_while_the_next_group_fills(self):
        release = self.path("release-reader.fifo")
        os.mkfifo(release)
        ffmpeg = self.stand_in("stalling-ffmpeg-2", f"read line < '{release}'\ncat '{self.rest}'")
        read_end, write_end = os.pipe()
        with os.fdopen(read_end, "rb") as reader:
            run = fs.StreamingRun(harness.worker_command(["input.wav"], ffmpeg=ffmpeg,
                                                         cpus=harness.ONE_CPU), stdout=write_end)
            self.addCleanup(run.kill)
            os.close(write_end)
            self.assertEqual(read_line(reader), b'{"ready":true}\n')
            self.assertTrue(read_line(reader).startswith(b'{"end":'))
        # Gone while the next group fills: its line is the write that fails.
        threading.Thread(target=lambda: open(release, "w").close(), daemon=True).start()
        status, _, stderr = run.finish()
        self.assertEqual(status, 1, stderr)
        self.assertEqual(stderr, b"error: Broken pipe (os error 32)\n")


if __name__ == "__main__":
    harness.main()
