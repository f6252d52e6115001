#!/usr/bin/env python3
"""Speech whose words are known: verses of the King James Bible (public
domain; Debian's bible-kjv-text ships it as /usr/lib/bible.data, read
through bible-kjv's `bible` program) read by Piper's voices and espeak-ng in
turns, with pauses of varied length between them, and beside the recording a
JSON of every sentence: its text, voice, and the start and end of its sound
in seconds, tight to the voice's first and last audible 10 ms.

    make_speech.py [--minutes M] [--seed S] [--noise] [--format wav|mp3|mp4] OUT

writes OUT and OUT's stem + .json. Each sentence's sound is kept in the cache
folder (${XDG_CACHE_HOME:-~/.cache}/speech-worker/speech), and so are the
Piper voices, downloaded once from the model hub (rhasspy/piper-voices), so a
second recording of the same sentences costs only the mixing.
cached_recording() gives a recording from that cache, made once.

Also the recorded human voices that Debian ships, with their words
(HUMAN_VOICES).

Needs piper-tts and huggingface_hub (the checkout's .deps/venv), espeak-ng,
sox, bible-kjv and ffmpeg.
"""

import argparse
import fcntl
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np

# The one cache folder of the models and the speech.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from fetch_model import cache_root  # noqa: E402

RATE = 16000
FRAME = RATE // 100  # 10 ms, the grain of the trimmed spans
# Below this, relative to the loudest 10 ms of the sentence, is the voice's
# own silence around it.
QUIET_DB = -45.0
BOOK = "Gen1:1-50:26"
MAX_WORDS = 40  # a verse longer than this runs past 15 s, more than a sentence
PIPER_VOICES = {
    "en_US-ljspeech-medium": "en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx",
    "en_US-john-medium": "en/en_US/john/medium/en_US-john-medium.onnx",
    "en_GB-cori-high": "en/en_GB/cori/high/en_GB-cori-high.onnx",
}
VOICES = (*PIPER_VOICES, "espeak-ng-en-us")
LEAD_SECONDS = 0.5
# The spoken files of alsa-utils: each says where its speaker is.
ALSA_SOUNDS = Path("/usr/share/sounds/alsa")
HUMAN_VOICES = {
    "Front_Center.wav": "front center",
    "Front_Left.wav": "front left",
    "Front_Right.wav": "front right",
    "Rear_Center.wav": "rear center",
    "Rear_Left.wav": "rear left",
    "Rear_Right.wav": "rear right",
    "Side_Left.wav": "side left",
    "Side_Right.wav": "side right",
}
# A recording is remade when this file changes; a sentence's sound only when
# the way it is made does (bump SOUND).
GENERATOR = hashlib.sha256(Path(__file__).read_bytes()).hexdigest()[:12]
SOUND = 1


class SpeechUnavailable(Exception):
    """What the speech needs cannot be had here (a voice, a program)."""


def sentences():
    """The verses of Genesis up to MAX_WORDS words, in order."""
    try:
        out = subprocess.run(["bible", "-f", BOOK], capture_output=True, text=True, check=True, timeout=60).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        raise SpeechUnavailable(f"bible (Debian's bible-kjv) cannot read the text: {error}") from error
    verses = [line.split(" ", 1)[1].strip() for line in out.splitlines() if " " in line]
    return [v for v in verses if len(v.split()) <= MAX_WORDS]


def voice_file(name):
    """The Piper voice's .onnx in the cache, fetched once with its .json."""
    folder = cache_root() / "voices"
    path = folder / PIPER_VOICES[name]
    if path.is_file() and path.with_suffix(".onnx.json").is_file():
        return path
    try:
        from huggingface_hub import hf_hub_download

        for file in (PIPER_VOICES[name] + ".json", PIPER_VOICES[name]):
            hf_hub_download("rhasspy/piper-voices", file, local_dir=folder)
    except Exception as error:  # the hub's client raises many kinds
        raise SpeechUnavailable(f"the Piper voice {name} cannot be had: {' '.join(str(error).split())[:200]}")
    return path


_piper = {}


def to_16k(data, input_options):
    """16-bit mono samples at RATE from sound that sox reads with those options."""
    result = subprocess.run(["sox", *input_options, "-", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16",
                             "-c", "1", "-"], input=data, capture_output=True, check=True, timeout=120)
    return np.frombuffer(result.stdout, dtype="<i2")


def synthesise(voice, text):
    """The untrimmed sound of text in voice, at RATE."""
    if voice.startswith("espeak-ng"):
        wav = subprocess.run(["espeak-ng", "-v", "en-us", "-s", "165", "--stdout", text], capture_output=True,
                             check=True, timeout=120).stdout
        return to_16k(wav, ["-t", "wav"])
    if voice not in _piper:
        from piper import PiperVoice

        _piper[voice] = PiperVoice.load(str(voice_file(voice)))
    from piper import SynthesisConfig

    # No noise in the flow: the same text gives the same sound every time.
    config = SynthesisConfig(noise_scale=0.0, noise_w_scale=0.0)
    chunks = list(_piper[voice].synthesize(text, syn_config=config))
    pcm = np.concatenate([c.audio_int16_array for c in chunks]).astype("<i2")
    rate = chunks[0].sample_rate
    return to_16k(pcm.tobytes(), ["-t", "raw", "-r", str(rate), "-e", "signed", "-b", "16", "-c", "1"])


def frame_energy(samples):
    """The root mean square of each whole 10 ms frame of samples."""
    frames = len(samples) // FRAME
    return np.sqrt(np.mean(samples[:frames * FRAME].astype(np.float64).reshape(frames, FRAME) ** 2, axis=1))


def audible_span(samples):
    """[first, last) sample of the audible 10 ms frames, or None if all quiet."""
    if len(samples) // FRAME == 0:
        return None
    energy = frame_energy(samples)
    loud = np.nonzero(energy > energy.max() * 10 ** (QUIET_DB / 20))[0]
    if energy.max() == 0 or len(loud) == 0:
        return None
    return int(loud[0]) * FRAME, (int(loud[-1]) + 1) * FRAME


def utterance(voice, text):
    """The sentence's sound in the voice, trimmed to its audible span; cached."""
    key = hashlib.sha256(f"{SOUND}\n{voice}\n{text}".encode()).hexdigest()[:24]
    path = cache_root() / "speech" / "sentences" / f"{key}.s16"
    if path.is_file():
        return np.fromfile(path, dtype="<i2")
    try:
        samples = synthesise(voice, text)
    except FileNotFoundError as error:
        raise SpeechUnavailable(f"{voice} cannot speak here: {error}") from error
    span = audible_span(samples)
    if span is None:
        raise SpeechUnavailable(f"{voice} gave no sound for {text!r}")
    samples = samples[span[0]:span[1]]
    path.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.NamedTemporaryFile(dir=path.parent, delete=False) as f:
        f.write(samples.tobytes())
    os.replace(f.name, path)
    return samples


def pause_seconds(rng):
    """Most pauses are a breath, some a paragraph's, a few a long silence."""
    kind = rng.random()
    if kind < 0.7:
        return rng.uniform(0.25, 0.9)
    if kind < 0.95:
        return rng.uniform(0.9, 2.0)
    return rng.uniform(2.0, 4.0)


def beneath(seconds):
    """Pink noise and slow plucked chords from sox (-R: the same every time), as
    float samples."""
    notes = ("C3", "E3", "G3"), ("A2", "C3", "E3"), ("F2", "A2", "C3"), ("G2", "B2", "D3")
    chords = [["synth", "2", *[f for n in chord for f in ("pluck", n)], "remix", "-"] for chord in notes]
    music = b""
    for chord in chords:
        music += subprocess.run(["sox", "-R", "-n", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16",
                                 "-c", "3", "-", *chord], capture_output=True, check=True, timeout=60).stdout
    music = np.frombuffer(music, dtype="<i2").astype(np.float64)
    music = np.tile(music, int(seconds * RATE // len(music)) + 1)[:round(seconds * RATE)]
    noise = np.frombuffer(subprocess.run(
        ["sox", "-R", "-n", "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1", "-",
         "synth", f"{seconds}", "pinknoise"], capture_output=True, check=True, timeout=600).stdout,
        dtype="<i2").astype(np.float64)
    noise = np.resize(noise, len(music))
    return music / max(np.abs(music).max(), 1) * 0.06 + noise / max(np.abs(noise).max(), 1) * 0.02


def compose(minutes, seed=1, noise=False):
    """(samples, sentences) of a recording of exactly `minutes`: sentences in
    order, the voices in turn, each after a pause drawn from the seed."""
    rng = random.Random(seed)
    total = round(minutes * 60 * RATE)
    pieces, spans, at = [np.zeros(round(LEAD_SECONDS * RATE), dtype="<i2")], [], round(LEAD_SECONDS * RATE)
    for index, text in enumerate(sentences()):
        voice = VOICES[index % len(VOICES)]
        sound = utterance(voice, text)
        pause = round(pause_seconds(rng) * RATE)
        if at + len(sound) + round(LEAD_SECONDS * RATE) > total:
            break
        pieces.append(sound)
        spans.append({"text": text, "voice": voice, "start": at / RATE, "end": (at + len(sound)) / RATE})
        pieces.append(np.zeros(pause, dtype="<i2"))
        at += len(sound) + pause
    samples = np.concatenate(pieces)[:total]
    samples = np.pad(samples, (0, total - len(samples)))
    if noise:
        mixed = samples.astype(np.float64) + beneath(minutes * 60) * 32767
        samples = np.clip(np.round(mixed), -32768, 32767).astype("<i2")
    return samples, spans


def write_wav(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.astype("<i2").tobytes())


ENCODINGS = {
    "wav": [],
    "mp3": ["-c:a", "libmp3lame", "-b:a", "64k"],
    # A still frame a second, enough for a real video track beside the sound.
    "mp4": ["-f", "lavfi", "-i", "color=c=navy:s=320x240:r=1", "-map", "1:v", "-map", "0:a", "-c:v", "libx264",
            "-tune", "stillimage", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", "-shortest"],
}


def write_recording(out, minutes, seed=1, noise=False, fmt="wav"):
    """out and its .json: the recording and its sentences."""
    out = Path(out)
    samples, spans = compose(minutes, seed, noise)
    meta = {"generator": GENERATOR, "rate": RATE, "seconds": len(samples) / RATE, "seed": seed, "noise": noise,
            "text": f"King James Bible, {BOOK} (bible-kjv-text)", "sentences": spans}
    tmp = out.with_name(f".{out.name}.partial")
    if fmt == "wav":
        write_wav(tmp, samples)
    else:
        with tempfile.TemporaryDirectory() as scratch:
            wav = Path(scratch) / "speech.wav"
            write_wav(wav, samples)
            subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", str(wav),
                            *ENCODINGS[fmt], "-f", fmt, str(tmp)], check=True, timeout=1800)
    out.with_suffix(".json").write_text(json.dumps(meta, indent=1) + "\n")
    os.replace(tmp, out)
    return out, out.with_suffix(".json")


def cached_recording(minutes, seed=1, noise=False, fmt="wav"):
    """(recording, sentences JSON) from the cache folder, made once, under a
    lock so that tests running at once make it once."""
    folder = cache_root() / "speech" / "recordings"
    folder.mkdir(parents=True, exist_ok=True)
    name = f"speech-{minutes:g}min-seed{seed}{'-noise' if noise else ''}-{GENERATOR}.{fmt}"
    out = folder / name
    with open(folder / f".lock-{name}", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (out.is_file() and out.with_suffix(".json").is_file()):
            write_recording(out, minutes, seed, noise, fmt)
    return out, out.with_suffix(".json")


def human_voices():
    """(path, words) of the spoken files Debian installed here."""
    return [(ALSA_SOUNDS / name, words) for name, words in HUMAN_VOICES.items() if (ALSA_SOUNDS / name).is_file()]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--noise", action="store_true", help="pink noise and plucked chords beneath")
    parser.add_argument("--format", choices=sorted(ENCODINGS), default="wav")
    parser.add_argument("out")
    args = parser.parse_args(argv)
    try:
        out, meta = write_recording(args.out, args.minutes, args.seed, args.noise, args.format)
    except SpeechUnavailable as error:
        print(f"make_speech: {error}", file=sys.stderr)
        return 1
    print(f"{out} {meta}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
