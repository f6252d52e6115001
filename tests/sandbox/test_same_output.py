"""The worker's output through the sandbox is byte for byte what it is
through ffmpeg itself: on the demo recording (FLAC, as scripts/demo makes
it), by absolute and by relative name, on the sounds that the e2e tests
take from Debian's packages (which lie below /usr, inside the sandbox's own
tree), and on a video with sound, on all processors, where ffmpeg runs its
frame threads within the sandbox's limits. Names relative to the child's
folder, through "..", and with spaces, quotes and non-ASCII letters land
where ffmpeg looks for them inside."""

import os
import shutil

import harness
import make_tones
from harness import run_worker

import sandbox_support as ss

# What scripts/demo transcribes: 100 evenly spaced tones in 62 s.
DEMO_TONES, DEMO_SECONDS = 100, 62.0
SOUND_FOLDERS = ("/usr/share/sounds/freedesktop/stereo", "/usr/share/sounds/alsa")


class SameOutput(harness.MediaTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        wav = cls.path("demo.wav")
        make_tones.write_tones(wav, make_tones.even_schedule(DEMO_TONES)[0], DEMO_SECONDS)
        cls.demo = cls.path("demo.flac")
        harness.transcode(wav, cls.demo)
        # A name the sandbox must make a place for as it stands.
        cls.odd_name = "dé mo, 'copy'.flac"
        shutil.copy(cls.demo, cls.path(cls.odd_name))
        # As --ffmpeg, these run the child in tmp, where "demo.flac" is.
        cls.linked = (ss.link_into(cls.tmp, shutil.which(harness.FFMPEG), "ffmpeg"),
                      ss.link_into(cls.tmp, ss.SANDBOX, "ffmpeg-sandbox"))

    def assert_same(self, media, programs=(harness.FFMPEG, ss.SANDBOX), model="plain",
                    cpus=harness.ONE_CPU):
        """Runs the worker on media through ffmpeg and through the sandbox
        (the pair of --ffmpeg programs); returns the sandboxed run."""
        plain, sandbox = programs
        expected = run_worker([media], model=model, ffmpeg=plain, cpus=cpus)
        self.assertEqual(expected.status, 0, expected.stderr)
        self.assertGreater(len(expected.lines), 0)
        run = run_worker([media], model=model, ffmpeg=sandbox, cpus=cpus)
        self.assertEqual((run.status, run.stderr), (0, b""))
        self.assertEqual(run.stdout, expected.stdout)
        return run

    def test_demo_recording(self):
        cases = {
            "absolute name": (self.demo, (harness.FFMPEG, ss.SANDBOX)),
            "name relative to the child's folder": ("demo.flac", self.linked),
            "relative name through ..": (os.path.join("..", os.path.basename(self.tmp), "demo.flac"),
                                        self.linked),
            "name with spaces, quotes and non-ASCII": (self.path(self.odd_name),
                                                       (harness.FFMPEG, ss.SANDBOX)),
        }
        for name, (media, programs) in cases.items():
            with self.subTest(case=name):
                run = self.assert_same(media, programs, model="tdt", cpus=None)
                self.assertGreater(len(harness.all_words(run)), DEMO_TONES / 2)

    def test_sounds_from_debian_packages(self):
        names = [os.path.join(folder, name) for folder in SOUND_FOLDERS if os.path.isdir(folder)
                 for name in sorted(os.listdir(folder)) if name.endswith((".oga", ".wav"))]
        self.assertTrue(names, f"no sounds in {SOUND_FOLDERS}: see scripts/setup")
        for path in names:
            with self.subTest(sound=path):
                self.assert_same(path)

    def test_video_with_sound_on_all_processors(self):
        video = self.path("video.mp4")
        harness.ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=40",
                       "-i", self.demo, "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4",
                       "-c:a", "aac", "-shortest", video)
        self.assert_same(video, cpus=None)


if __name__ == "__main__":
    harness.main()
