"""The worker on recordings that nobody here made: the sounds that two Debian
packages install (scripts/setup installs them), Ogg Vorbis and WAV files of
about a second, two of them shorter than a last window. What the tone model
hears in them is nobody's guess, so what is checked is the frame of each run:
status 0, the ready line, then well-formed transcript lines that end where
the windows of the samples ffmpeg delivers end; nothing after the ready line
for a sound shorter than 0.1 s."""

import math
import os
import unittest

import harness
from harness import ONE_CPU, run_worker

import expectations

SOUNDS = "/usr/share/sounds"
# package: (its folder under SOUNDS, the suffix of its sounds, those of them
# of which ffmpeg makes fewer samples than a last window needs)
PACKAGES = {
    "sound-theme-freedesktop": ("freedesktop/stereo", ".oga",
                                {"audio-volume-change.oga", "dialog-information.oga"}),
    "alsa-utils": ("alsa", ".wav", set()),
}
# One processor: windows are handed over three at a time.
GROUP = 3


class PackagedSounds(unittest.TestCase):
    def assert_well_formed(self, lines):
        """Transcript lines of the right shape: ends never going back, words
        with text that is neither empty nor begins with white space, and
        finite times that start no later than they end."""
        previous_end = 0.0
        for line in lines:
            self.assertEqual(sorted(line), ["end", "words"], line)
            self.assertIsInstance(line["end"], float)
            self.assertGreaterEqual(line["end"], previous_end)
            previous_end = line["end"]
            for word in line["words"]:
                self.assertEqual(sorted(word), ["end", "start", "text"], word)
                self.assertIsInstance(word["text"], str)
                self.assertTrue(word["text"] and not word["text"][0].isspace(), word)
                self.assertTrue(math.isfinite(word["start"]) and math.isfinite(word["end"]), word)
                self.assertLessEqual(0.0, word["start"])
                self.assertLessEqual(word["start"], word["end"])

    def test_every_sound_of_each_package(self):
        for package, (folder, suffix, short) in PACKAGES.items():
            directory = os.path.join(SOUNDS, folder)
            names = sorted(n for n in os.listdir(directory) if n.endswith(suffix)) \
                if os.path.isdir(directory) else []
            with self.subTest(package=package):
                self.assertTrue(names, f"no {suffix} files in {directory}: is {package} installed?")
                self.assertLessEqual(short, set(names))
            for name in names:
                with self.subTest(package=package, sound=name):
                    path = os.path.join(directory, name)
                    samples = harness.delivered_samples(path)
                    self.assertEqual(len(samples) < expectations.LAST_MIN, name in short,
                                     f"{len(samples)} samples")
                    run = run_worker([path], cpus=ONE_CPU)
                    self.assertEqual(run.status, 0, run.stderr)
                    self.assertEqual(run.stderr, b"")
                    lines = run.transcripts
                    self.assert_well_formed(lines)
                    self.assertEqual([line["end"] for line in lines], expectations.line_ends(
                        expectations.window_bounds(samples), GROUP))
                    if name in short:
                        self.assertEqual(run.stdout, b'{"ready":true}\n')
                    else:
                        self.assertEqual(lines[-1]["end"], len(samples) / expectations.RATE)


if __name__ == "__main__":
    harness.main()
