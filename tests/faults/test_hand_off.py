"""How samples and the end of ffmpeg reach the worker, through the real
binary with a stand-in in ffmpeg's place: reads of any size, a child that
leaves a process behind in its group or lets one escape it, the worker
killed while its child waits, and a child that floods its standard error.

A fault here mostly shows as a run that never ends. Every run has a deadline
of a few seconds, so such a fault fails its case by an assertion instead of
by the suite's timeout."""

import os
import select
import signal
import subprocess
import sys
import time

import harness
import make_tones

import faults_support as fs

SECONDS = 40.0
# A run of the 40 s file takes under a second in a plain build.
DEADLINE_SECONDS = 20
# How soon a process that ought to end with the run has to be gone.
GONE_SECONDS = 2
# What the worker keeps of ffmpeg's standard error: its start and its end.
HEAD_BYTES = TAIL_BYTES = 32 * 1024
FLOOD_BLOCK_BYTES = 1 << 20
FLOOD_BLOCKS = 1024
# Loose: kept text costs the worker well under a megabyte, a gibibyte of it
# kept whole costs gigabytes.
MEMORY_MARGIN_KIB = 64 * 1024
FAILURE = "Invalid data found when processing input\n"

# The stand-ins' shared part; each runs one of the functions below, chosen by
# MODE, with the settings that the test writes in front of it.
STAND_IN = r'''
import fcntl
import os
import subprocess
import sys
import termios
import time


def drained():
    """Waits until the worker has read all that is in the pipe, so that the
    next write is a read of its own."""
    count = bytearray(4)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        fcntl.ioctl(1, termios.FIONREAD, count)
        if int.from_bytes(count, sys.byteorder) == 0:
            return
        time.sleep(0.001)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def record_pid(pid):
    with open(PID_FILE + ".part", "w") as f:
        f.write(str(pid))
    os.rename(PID_FILE + ".part", PID_FILE)


def ffmpeg():
    """The real ffmpeg on the worker's arguments, with the output and
    status passed on."""
    return subprocess.run([FFMPEG] + sys.argv[1:]).returncode


def pieces():
    """ffmpeg's samples passed on in writes of the sizes given first, each
    read on its own, then the rest."""
    samples = subprocess.run([FFMPEG] + sys.argv[1:], stdout=subprocess.PIPE, check=True).stdout
    for size in PIECES:
        write_all(1, samples[:size])
        samples = samples[size:]
        drained()
    write_all(1, samples)


def escaped():
    """A process out of the group writes samples for ever, holding standard
    error; this one ends at once."""
    with open(RAW, "rb") as f:
        samples = f.read()
    pid = os.fork()
    if pid == 0:
        os.setsid()
        while True:
            write_all(1, samples)
    record_pid(pid)


def left_behind():
    """A process left in the group holds standard error (not the samples)
    and sleeps; this one passes ffmpeg's samples on and ends with STATUS."""
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        time.sleep(1000)
        os._exit(0)
    record_pid(pid)
    ffmpeg()
    sys.stderr.write(MESSAGE)
    sys.exit(STATUS)


def sleeper():
    time.sleep(1000)


def flood():
    """COUNT copies of the block on standard error, then LAST, then fails."""
    with open(BLOCK, "rb") as f:
        block = f.read()
    for _ in range(COUNT):
        write_all(2, block)
    write_all(2, LAST)
    sys.exit(1)


globals()[MODE]()
'''


class HandOff(harness.MediaTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fs.become_subreaper()
        schedule, _ = make_tones.even_schedule(65)
        cls.wav = cls.path("tones.wav")
        make_tones.write_tones(cls.wav, schedule, SECONDS)
        with open(cls.wav, "rb") as f:
            cls.raw = cls.path("tones.raw")
            with open(cls.raw, "wb") as raw:
                raw.write(f.read()[make_tones.WAV_HEADER_BYTES:])
        cls.plain = harness.run_worker([cls.wav], cpus=harness.ONE_CPU, deadline=DEADLINE_SECONDS)
        assert cls.plain.status == 0 and cls.plain.transcripts, cls.plain.stderr

    def tearDown(self):
        self.assertEqual(fs.reap_leftovers(), [], "processes left running")

    def stand_in(self, name, mode, **settings):
        """An executable stand-in for ffmpeg running mode with the settings."""
        settings = {"MODE": mode, "FFMPEG": harness.FFMPEG, "RAW": self.raw,
                    "PID_FILE": self.path(name + ".pid"), **settings}
        lines = [f"#!{sys.executable}"] + [f"{key} = {value!r}" for key, value in settings.items()]
        return harness.write_script(self.path(name), "\n".join(lines) + STAND_IN)

    def recorded_pid(self, name):
        with open(self.path(name + ".pid")) as f:
            return int(f.read())

    def run_within_deadline(self, ffmpeg, deadline=DEADLINE_SECONDS):
        return harness.run_worker([self.wav], ffmpeg=ffmpeg, cpus=harness.ONE_CPU,
                                  deadline=deadline)

    def assert_gone(self, pid, what):
        self.assertTrue(fs.wait_until(lambda: fs.is_gone(pid), GONE_SECONDS),
                        f"{what} still there {GONE_SECONDS} s later")

    def test_reads_of_any_size_give_the_same_transcript(self):
        # Reads of one byte without a carry give no whole sample, which is
        # not the end; one byte with a carry completes a sample.
        cases = {
            "one write": [],
            "one odd byte first": [1],
            "odd sizes throughout": [1, 2, 3, 1, 1, 65535, 1, 4097, 1],
        }
        for name, pieces in cases.items():
            with self.subTest(name):
                run = self.run_within_deadline(self.stand_in("pieces", "pieces", PIECES=pieces))
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.status, 0)
                self.assertEqual(run.stdout, self.plain.stdout)

    def test_a_process_left_in_the_group_does_not_keep_the_worker(self):
        # Once the child has ended, what it left in its group is killed, or
        # the collector would wait for its standard error for ever.
        cases = {"child succeeds": (0, ""), "child fails": (1, FAILURE)}
        for name, (status, message) in cases.items():
            with self.subTest(name):
                ffmpeg = self.stand_in("left-behind", "left_behind", STATUS=status,
                                       MESSAGE=message)
                run = self.run_within_deadline(ffmpeg)
                self.assertEqual(run.status, status, run.stderr)
                if status == 0:
                    self.assertEqual(run.stdout, self.plain.stdout)
                    self.assertEqual(run.stderr, b"")
                else:
                    fs.check_lines(self, run.stdout)
                    self.assertEqual(run.stderr, f"error: ffmpeg failed: {FAILURE}".encode())
                self.assert_gone(self.recorded_pid("left-behind"), "the process left behind")

    def test_an_escaped_writer_fails_once_the_worker_stops_reading(self):
        # The writer holds standard error and blocks on a full pipe: only the
        # worker closing its end of the samples lets it, and so the run, end.
        ffmpeg = self.stand_in("escaped", "escaped")
        read_end, write_end = os.pipe()
        with os.fdopen(read_end, "rb") as reader:
            run = fs.StreamingRun(harness.worker_command([self.wav], ffmpeg=ffmpeg,
                                                         cpus=harness.ONE_CPU), stdout=write_end)
            self.addCleanup(run.kill)
            os.close(write_end)
            for expected in (b'{"ready":true}\n', b'{"end":'):
                ready, _, _ = select.select([reader], [], [], DEADLINE_SECONDS)
                self.assertTrue(ready, "no line within the deadline")
                self.assertTrue(reader.readline().startswith(expected))
        try:
            run.process.wait(DEADLINE_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail(f"the worker did not end within {DEADLINE_SECONDS} s of its reader going")
        status, _, stderr = run.finish()
        self.assertEqual((status, stderr), (1, b"error: Broken pipe (os error 32)\n"))
        self.assert_gone(self.recorded_pid("escaped"), "the escaped writer")

    def test_the_child_dies_with_the_worker(self):
        ffmpeg = self.stand_in("sleeper", "sleeper")
        for number in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(fs.signal_name(number)):
                run = fs.StreamingRun(harness.worker_command([self.wav], ffmpeg=ffmpeg))
                self.addCleanup(run.kill)
                child = run.ffmpeg_pid()
                os.kill(run.pid, number)
                status, _, _ = run.finish()
                self.assertEqual(status, -number)
                self.assert_gone(child, "the child")

    def test_a_flood_of_error_text_is_cut_and_memory_stays_bounded(self):
        block = bytearray()
        while len(block) < FLOOD_BLOCK_BYTES:
            block += b"[mp3 @ 0x5581] frame %d: invalid data\n" % len(block)
        block = bytes(block[:FLOOD_BLOCK_BYTES])
        block_file = self.path("flood.block")
        with open(block_file, "wb") as f:
            f.write(block)
        last = b"[mp3 @ 0x5581] too many errors, giving up\n"
        cases = {"a line": 0, "a gibibyte": FLOOD_BLOCKS}
        peaks = {}
        for name, count in cases.items():
            with self.subTest(name):
                ffmpeg = self.stand_in("flood", "flood", BLOCK=block_file, COUNT=count, LAST=last)
                status, stderr, peaks[name] = measured_run(
                    harness.worker_command([self.wav], ffmpeg=ffmpeg), self)
                self.assertEqual(status, 1)
                stream_end = (block * 2 + last)[-TAIL_BYTES:]
                left_out = count * len(block) + len(last) - HEAD_BYTES - TAIL_BYTES
                text = (last if count == 0 else block[:HEAD_BYTES] + b"\n[... %d bytes left out"
                        b" ...]\n" % left_out + stream_end)
                self.assertEqual(stderr, b"error: ffmpeg failed: " + text.strip() + b"\n")
        self.assertLessEqual(peaks["a gibibyte"], peaks["a line"] + MEMORY_MARGIN_KIB, peaks)


def measured_run(cmd, testcase):
    """The command run to its end within the deadline, its standard output
    dropped; (status, stderr, peak resident memory in KiB of the process and
    of the children it waited for)."""
    # setpriv replaces itself with the command, so the pid waited for below
    # is the command's.
    process = subprocess.Popen(harness.TIED_TO_TEST + list(cmd), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stderr = bytearray()
    deadline = time.monotonic() + DEADLINE_SECONDS
    while True:
        ready, _, _ = select.select([process.stderr], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            process.kill()
            process.wait()
            testcase.fail(f"the worker did not end within {DEADLINE_SECONDS} s")
        data = os.read(process.stderr.fileno(), 65536)
        if not data:
            break
        stderr += data
    process.stderr.close()
    _, wait_status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(wait_status)
    return process.returncode, bytes(stderr), usage.ru_maxrss


if __name__ == "__main__":
    harness.main()
