"""Whether ffmpeg-sandbox works on this machine, asked once at start: a
server that would fail every request says so at once instead."""

import os
import struct
import subprocess
import tempfile

# The worker's own ffmpeg arguments, which are all that ffmpeg-sandbox takes.
_ARGS = ["-nostdin", "-hide_banner", "-loglevel", "error", "-ss", "0.000", "-i", None, "-vn",
         "-ac", "1", "-ar", "16000", "-f", "s16le", "pipe:1"]


def _silence_wav(path, frames=1600):
    data = b"\0\0" * frames
    header = (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
              struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" +
              struct.pack("<I", len(data)))
    with open(path, "wb") as f:
        f.write(header + data)


def sandbox_problem(sandbox, ffmpeg, timeout=30):
    """None when ffmpeg-sandbox decodes a tenth of a second of silence with
    ffmpeg; else its reason."""
    with tempfile.TemporaryDirectory(prefix="worker-serve-check-") as folder:
        wav = os.path.join(folder, "check.wav")
        _silence_wav(wav)
        args = [a if a is not None else wav for a in _ARGS]
        try:
            done = subprocess.run([sandbox, *args], stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=timeout, env={**os.environ, "FFMPEG": ffmpeg})
        except (OSError, subprocess.TimeoutExpired) as e:
            return str(e)
        if done.returncode == 0 and len(done.stdout) == 3200:
            return None
        text = done.stderr.decode("utf-8", "replace").strip()
        return text.splitlines()[-1] if text else f"exit status {done.returncode}"
