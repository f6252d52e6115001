"""srt, vtt and text answers, from worker-captions on the run's lines, so
that the cues follow the same rules as everywhere else."""

import asyncio
import contextlib

from .runs import RunFailed

# The API's names and worker-captions' formats.
FORMATS = {"srt": "srt", "vtt": "vtt", "text": "txt"}
CONTENT_TYPES = {"srt": "application/x-subrip", "vtt": "text/vtt", "text": "text/plain"}


async def captions(program, response_format, jsonl, timeout):
    """The answer's text for response_format, made from the file of the
    worker's lines; RunFailed with worker-captions' report on failure."""
    process = await asyncio.create_subprocess_exec(
        program, "--format", FORMATS[response_format], jsonl, stdin=asyncio.subprocess.DEVNULL,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    try:
        out, err = await asyncio.wait_for(process.communicate(), timeout)
    except asyncio.TimeoutError:
        raise RunFailed(500, "worker-captions timed out") from None
    finally:
        if process.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                process.kill()
            await asyncio.shield(process.wait())
    if process.returncode != 0:
        reason = err.decode("utf-8", "replace").strip().splitlines()
        raise RunFailed(500, f"worker-captions failed: {reason[-1] if reason else process.returncode}")
    return out.decode("utf-8", "replace")
