"""The command line."""

import re
from dataclasses import dataclass, field

from .program import PROG, VERSION, UsageError

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8178
# Large enough for an hour of WAV at 16 kHz stereo (230 MB) and for most
# compressed recordings of a day; a cap a client cannot go beyond.
DEFAULT_MAX_UPLOAD = 512 << 20
DEFAULT_QUEUE = 32
DEFAULT_TIMEOUT = 3600.0
DEFAULT_GRACE = 30.0

USAGE = f"""\
Usage: {PROG} --model NAME=DIR [--model NAME=DIR ...] [--ffmpeg PROGRAM]
         [--host ADDR] [--port N] [--api-key-file FILE] [--max-upload BYTES]
         [--per N] [--queue N] [--timeout S] [--grace S] [--no-sandbox]

Transcribes media files sent over HTTP with the OpenAI audio API
(POST /v1/audio/transcriptions), one worker run a request.

  --model NAME=DIR      a model clients name NAME; the first is the default
  --ffmpeg PROGRAM      the ffmpeg the worker runs (default ffmpeg, on PATH)
  --host ADDR           the address to listen on (default {DEFAULT_HOST})
  --port N              the port (default {DEFAULT_PORT}; 0 for a free one)
  --api-key-file FILE   the keys clients must send as "Authorization: Bearer
                        KEY", one a line; read again on SIGHUP
  --max-upload BYTES    the largest upload (default {DEFAULT_MAX_UPLOAD}; a suffix
                        K, M or G counts 1024s)
  --per N               processors of a run (default: the processors
                        divided among as many runs as the memory holds)
  --queue N             requests that may wait or upload at once beyond
                        those that run (default {DEFAULT_QUEUE}); more get 429
  --timeout S           a run's time limit in seconds (default {DEFAULT_TIMEOUT:g})
  --grace S             after SIGTERM, how long runs may finish (default {DEFAULT_GRACE:g})
  --no-sandbox          run ffmpeg without ffmpeg-sandbox
  --help, --version

Once it listens it prints "{PROG}: listening on http://ADDR:PORT" on
standard error. SIGTERM stops taking requests and exits 0 once the runs
have finished; SIGHUP reads the key file again.
"""

_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._:+-]{0,127}")
_SIZE = re.compile(r"([0-9]+)([KMG]?)")


@dataclass
class Options:
    models: dict = field(default_factory=dict)  # name -> folder, in order
    ffmpeg: str = "ffmpeg"
    host: str = DEFAULT_HOST
    port: int = DEFAULT_PORT
    api_key_file: str = None
    max_upload: int = DEFAULT_MAX_UPLOAD
    per: int = None
    queue: int = DEFAULT_QUEUE
    timeout: float = DEFAULT_TIMEOUT
    grace: float = DEFAULT_GRACE
    sandbox: bool = True
    shown: str = None  # --help or --version: the text to print, nothing else


def _whole(option, text, least):
    if not text.isdigit() or int(text) < least:
        raise UsageError(f"{option}: not a whole number of {least} or more: {text!r}")
    return int(text)


def _seconds(option, text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 < value < float("inf"):
        raise UsageError(f"{option}: not a number of seconds above 0: {text!r}")
    return value


def _size(text):
    match = _SIZE.fullmatch(text)
    if not match or int(match.group(1)) == 0:
        raise UsageError(f"--max-upload: not a size in bytes above 0: {text!r}")
    return int(match.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[match.group(2)]


def _model(text):
    name, eq, folder = text.partition("=")
    if not eq or not folder:
        raise UsageError(f"--model: expected NAME=DIR, got {text!r}")
    if not _NAME.fullmatch(name):
        raise UsageError(f"--model: a name is letters, digits and ._:+- only: {name!r}")
    return name, folder


def parse_args(argv):
    o = Options()
    values = {"--model", "--ffmpeg", "--host", "--port", "--api-key-file", "--max-upload",
              "--per", "--queue", "--timeout", "--grace"}
    i = 0
    while i < len(argv):
        arg = argv[i]
        name, eq, value = arg.partition("=")
        if name in values:
            if not eq:
                if i + 1 >= len(argv):
                    raise UsageError(f"{arg} needs a value")
                i += 1
                value = argv[i]
        elif eq:
            raise UsageError(f"unknown option: {name}")
        i += 1
        if arg in ("--help", "-h"):
            o.shown = USAGE
        elif arg == "--version":
            o.shown = f"{PROG} {VERSION}\n"
        elif arg == "--no-sandbox":
            o.sandbox = False
        elif name == "--model":
            model, folder = _model(value)
            if model in o.models:
                raise UsageError(f"--model: {model} given twice")
            o.models[model] = folder
        elif name == "--ffmpeg":
            o.ffmpeg = value
        elif name == "--host":
            o.host = value
        elif name == "--port":
            o.port = _whole("--port", value, 0)
            if o.port > 65535:
                raise UsageError(f"--port: above 65535: {value}")
        elif name == "--api-key-file":
            o.api_key_file = value
        elif name == "--max-upload":
            o.max_upload = _size(value)
        elif name == "--per":
            o.per = _whole("--per", value, 1)
        elif name == "--queue":
            o.queue = _whole("--queue", value, 0)
        elif name == "--timeout":
            o.timeout = _seconds("--timeout", value)
        elif name == "--grace":
            o.grace = _seconds("--grace", value)
        else:
            raise UsageError(f"unknown argument: {arg}")
    if o.shown is None and not o.models:
        raise UsageError("--model NAME=DIR is required")
    return o
