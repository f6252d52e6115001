"""The command line: its options, their checks and the usage text."""

import dataclasses
import re

from .plan import RUN_BASE_BYTES, RUN_EXTRA_WORKER_BYTES, RUN_MODEL_FACTOR
from .program import PROG, UsageError
from .shown import printable

CAPTION_FORMATS = ("srt", "vtt", "txt")

DEFAULT_PROGRESS_SECONDS = 60

USAGE = f"""\
Usage: {PROG} --model DIR --out DIR [--ffmpeg PROGRAM] [--per N]
         [--shard I/N] [--sshlogin LOGINS] [--redo] [--batch N]
         [--provider cpu|cuda] [--sandbox] [--format LIST] [--timeout S]
         [--progress S] [--include PATTERN] [--exclude PATTERN]
         [--no-duration-check] [--dry-run] [--null] [--from LIST] [--] INPUT...
       {PROG} --help | --version

Transcribes each INPUT with `worker`, several runs at a time, each on
processors of its own. An INPUT is a media file, a folder (its files,
recursively, in byte order of their names; a folder named through a link
too), or --from LIST (LIST holds one name a line, or NUL-separated ones with
--null; - reads standard input).

Options:
  --model DIR        the model directory, handed to every run (required)
  --out DIR          where the transcripts go (required; made if missing)
  --ffmpeg PROGRAM   the ffmpeg the runs use (default: ffmpeg on each
                     machine's PATH)
  --per N            processors for each run (default: this machine's
                     processors divided by the inputs to run and by the runs
                     its memory holds, at least 1)
  --shard I/N        transcribe only the I-th of N parts of the inputs
                     (0 <= I < N), chosen by a hash of each output's name
  --sshlogin LOGINS  run on these machines (GNU parallel's --sshlogin: a comma-
                     separated list of [N/]host, ':' for this machine)
  --redo             transcribe again inputs that already have a transcript
  --batch N          handed to worker: windows decoded together (default 1)
  --provider P       handed to worker: cpu (default) or cuda
  --sandbox          run ffmpeg through ffmpeg-sandbox, found beside worker
  --format LIST      the outputs of each input, a comma-separated list of
                     jsonl, srt, vtt and txt (default jsonl; the .jsonl is
                     always written), the captions by worker-captions
  --timeout S        end a run that takes more than S seconds: it fails
  --progress S       a progress line on standard error every S seconds when
                     it is not a terminal, else one kept up to date
                     (default {DEFAULT_PROGRESS_SECONDS}; 0: none)
  --include PATTERN  of the files found in a folder, only those that match
                     (a pattern without / matches the file's name, one with
                     / its path below the folder, as the shell's * ? [...];
                     again for more)
  --exclude PATTERN  of the files found in a folder, not those that match
  --no-duration-check
                     do not compare where each transcript ends with its
                     input's duration by ffprobe (see Short transcripts)
  --dry-run          print what would run, and where, and run nothing
  --from LIST        read input names from LIST
  --null             names in a LIST are NUL-separated
  (an option's value may also follow `=`: --model=DIR)
  --help             print this text
  --version          print the version

Outputs: an input <folder>/<rel> gives <out>/<rel>.jsonl (a file named
directly, or through a LIST, gives <out>/<its name>.jsonl), the worker's whole
standard output, and <out>/<rel>.srt, .vtt, .txt as --format asks. Each is
written under a hidden temporary name and renamed only when the worker exits
0. A failed run leaves <out>/<rel>.err instead, with the worker's whole
standard error (its error report begins at the line that starts with
"error: " and may span several lines), and no .jsonl. Two inputs that would
give the same output, and an input folder that is --out or inside it, are
usage errors. <out>/joblog is GNU parallel's log of the last command's runs
(<out>/joblog.I-of-N with --shard), plain text, put in place whole when the
command ends; a command with nothing to do leaves it as it is.

Short transcripts: beside each run, ffprobe (found beside --ffmpeg, else
on PATH; with --sandbox inside ffmpeg-sandbox too) reads the input's
duration. An input whose transcript ends more than max(2 s, 2 %) before
it, as a damaged or cut file does where ffmpeg stops decoding, is still
done, but gets a warning on standard error, a line in the summary and
<out>/<rel>.warn with the same words; a later run that ends near the
duration removes it. With no ffprobe found the check is off, with a
notice.

Resuming: an input whose outputs all exist, its .jsonl not older than the
input, is skipped, so the same command run again does only what is missing,
whatever was added, replaced or removed meanwhile; captions missing beside
a .jsonl are made from it, without a new run. Two commands over one --out
do each input once. Temporary files of a killed run are never taken for results and
are removed by a later run.

Processors: each run gets an affinity mask of its own of at least N
processors (--per). On each machine the processors that {PROG} may use
there (its own affinity mask) are cut into as many shares of N as fit, the
rest spread over them, and each run claims the processors of a share with
one lock per processor in ${{TMPDIR:-/tmp}}/{PROG}-<uid>/, so that runs of any
commands, whatever their --per or masks, and of several sshlogins that are
the same machine, never share a processor. Each machine runs as many runs
at a time as it has shares, and no more than its available memory holds (a
run is taken to need {RUN_BASE_BYTES >> 20} MiB, {RUN_MODEL_FACTOR} times the size of the
model's files and {RUN_EXTRA_WORKER_BYTES >> 20} MiB for each worker beyond the first), split among the logins that are the same machine (an N/ in front of
a login sets its number). With fewer processors than N there is one run
with all of them.

Several machines (--sshlogin): the inputs, --out and --model must be at the
same path on all of them (a shared file system), and each needs perl (for
GNU parallel), python3, worker, {PROG} and ffmpeg on the PATH of a
non-interactive ssh login. GNU parallel's ssh command is $PARALLEL_SSH (default ssh); the runs
on a machine share one connection where its login runs at most 10 at a time
(sshd's default MaxSessions). A machine that does not answer when asked
for its share count is left out, with a warning and what its shell said; a
run whose login failed is tried once more on the machines that still
answer, and fails with a .err if it fails again.

Progress: a line every --progress seconds with the time so far and an
estimate of the rest; on a terminal that line, rewritten in place. At the
end, one summary on standard error: done, skipped, failed (and short, when
any were), then a line for each failed input with its reason and one for
each short one (control characters shown as escapes).
What a run or its ssh login says comes after its input's name and a tab.

On SIGTERM, SIGINT or SIGHUP the running workers are ended, with their
ffmpeg, their temporary files are removed, no run starts any more, and
{PROG} exits with 128 + the signal's number once every run has ended,
saying how many inputs were done, failed and not run.
Killed outright (SIGKILL), it starts no run any more.

Exit status: 0 when every input is done or skipped, 1 when some failed, 2 for
a usage error.
"""


@dataclasses.dataclass
class Options:
    model: str = ""
    out: str = ""
    ffmpeg: str = "ffmpeg"
    per: int = 0  # 0: chosen by default_per
    shard: tuple = (0, 1)
    sshlogin: str = ""
    redo: bool = False
    batch: str = ""
    provider: str = ""
    sandbox: bool = False
    null: bool = False
    formats: tuple = ()
    timeout: str = ""
    progress: float = DEFAULT_PROGRESS_SECONDS
    dry_run: bool = False
    duration_check: bool = True
    names: list = dataclasses.field(default_factory=list)  # (kind, name)
    include: list = dataclasses.field(default_factory=list)  # patterns, any of them
    exclude: list = dataclasses.field(default_factory=list)


VALUED = ("--model", "--out", "--ffmpeg", "--per", "--shard", "--sshlogin", "--batch",
          "--provider", "--from", "--format", "--timeout", "--progress", "--include",
          "--exclude")


def parse_args(argv):
    """Options from the command line, as a UsageError when it is wrong;
    "help" or "version" when asked for those."""
    o = Options()
    values = {}
    rest = list(argv)
    dashdash = False
    while rest:
        arg = rest.pop(0)
        if dashdash or not arg.startswith("-") or arg == "-":
            o.names.append(("arg", arg))
            continue
        name, equals, value = arg.partition("=")
        if equals and name in VALUED:
            # --model=DIR as other programs take it.
            arg = name
            rest.insert(0, value)
        if arg == "--help":
            return "help"
        if arg == "--version":
            return "version"
        if arg == "--":
            dashdash = True
        elif arg == "--redo":
            o.redo = True
        elif arg == "--sandbox":
            o.sandbox = True
        elif arg == "--null":
            o.null = True
        elif arg == "--dry-run":
            o.dry_run = True
        elif arg == "--no-duration-check":
            o.duration_check = False
        elif arg in VALUED:
            if not rest:
                raise UsageError(f"{arg} needs a value")
            value = rest.pop(0)
            if arg == "--from":
                o.names.append(("list", value))
            elif arg in ("--include", "--exclude"):
                patterns = o.include if arg == "--include" else o.exclude
                patterns.append(value)
            else:
                values[arg] = value
        else:
            raise UsageError(f"unknown option: {printable(arg)}")

    o.model = values.get("--model", "")
    o.out = values.get("--out", "")
    if not o.model:
        raise UsageError("--model is required")
    if not o.out:
        raise UsageError("--out is required")
    if not o.names:
        raise UsageError("no INPUT given")
    if "--per" in values:
        per = values["--per"]
        if not re.fullmatch(r"[0-9]+", per) or int(per) == 0:
            raise UsageError(f"--per: not a positive number: {printable(per)}")
        o.per = int(per)
    o.batch = values.get("--batch", "")
    if o.batch and not re.fullmatch(r"[0-9]+", o.batch):
        raise UsageError(f"--batch: not a number: {printable(o.batch)}")
    o.provider = values.get("--provider", "")
    if o.provider not in ("", "cpu", "cuda"):
        raise UsageError(f"--provider: cpu or cuda, not {printable(o.provider)}")
    if "--shard" in values:
        shard = values["--shard"]
        match = re.fullmatch(r"([0-9]+)/([0-9]+)", shard)
        if not match:
            raise UsageError(f"--shard: not I/N: {printable(shard)}")
        index, count = int(match.group(1)), int(match.group(2))
        if not (count > 0 and index < count):
            raise UsageError(f"--shard: I/N with 0 <= I < N, not {shard}")
        o.shard = (index, count)
    if "--format" in values:
        asked = values["--format"].split(",")
        for name in asked:
            if name != "jsonl" and name not in CAPTION_FORMATS:
                raise UsageError(f"--format: jsonl, srt, vtt or txt, not {printable(name)}")
        o.formats = tuple(f for f in CAPTION_FORMATS if f in asked)
    if "--timeout" in values:
        o.timeout = values["--timeout"]
        if not re.fullmatch(r"[0-9]+(\.[0-9]+)?", o.timeout) or float(o.timeout) == 0:
            raise UsageError(f"--timeout: not a positive number of seconds: "
                             f"{printable(o.timeout)}")
    if "--progress" in values:
        text = values["--progress"]
        if not re.fullmatch(r"[0-9]+(\.[0-9]+)?", text):
            raise UsageError(f"--progress: not a number of seconds: {printable(text)}")
        o.progress = float(text)
    o.sshlogin = values.get("--sshlogin", "")
    if "--sshlogin" in values and not [s for s in o.sshlogin.split(",") if s]:
        raise UsageError(f"--sshlogin: no login in {printable(o.sshlogin)}")
    o.ffmpeg = values.get("--ffmpeg", "ffmpeg")
    return o


def job_settings(o):
    """What every job of the run gets, by name: each option but the inputs,
    so that a new option reaches the jobs with no more ado."""
    settings = dataclasses.asdict(o)
    for name in ("names", "include", "exclude"):
        del settings[name]
    return settings
