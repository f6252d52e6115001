"""The inputs: the files named and those below the folders named, their
output names below --out, their shards and inputs that would give the same
output."""

import os
import sys

from .program import UsageError, warn
from .shown import printable


def output_rel(name, folder=None):
    """The output's name below --out for an input: its path below the folder
    it was found in, or its own name."""
    if folder is None:
        return name.rstrip("/").rsplit("/", 1)[-1] if name.rstrip("/") else name
    return os.path.relpath(name, folder) if folder != "/" else name.lstrip("/")


def absolute(name):
    """An absolute name without resolving links: the same path must work on
    other machines that mount the same file system."""
    return name if name.startswith("/") else os.path.join(os.getcwd(), name)


def shard_of(rel, count):
    """The shard of an output name: a hash of the name, so that adding or
    removing files moves no other file to another shard, and a shard of an
    earlier submission still running never takes a file of a later one."""
    import hashlib  # here: every job imports this module, and none of them needs it
    digest = hashlib.md5(os.fsencode(rel)).digest()
    return int.from_bytes(digest[:4], "big") % count


def duplicate_output(pairs):
    """The first two inputs that give the same output name, or None."""
    seen = {}
    for input_, rel in pairs:
        if rel in seen:
            return seen[rel], input_, rel
        seen[rel] = input_
    return None


def chosen(rel, include, exclude):
    """Whether a file found in a folder is an input under --include and
    --exclude: a pattern without / is matched against its name, one with /
    against its path below the folder."""
    import fnmatch  # here: a run imports this module, and needs none of it

    def matches(pattern):
        return fnmatch.fnmatchcase(rel if "/" in pattern else rel.rsplit("/", 1)[-1], pattern)
    return (not include or any(map(matches, include))) and not any(map(matches, exclude))


def same_file(a, b):
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def folder_files(folder, out_stat):
    """The files below folder (regular ones and links to them), each with its
    name below the folder, in byte order; a folder that is --out is left
    out. The folder itself may be a link."""
    found = []

    def unreadable(error):
        warn(f"cannot read {printable(error.filename)}: {error.strerror}")

    for current, dirs, files in os.walk(folder, onerror=unreadable):
        if out_stat is not None:
            dirs[:] = [d for d in dirs if not _is_out(os.path.join(current, d), out_stat)]
        found.extend(path for path in (os.path.join(current, f) for f in files)
                     if os.path.isfile(path))
    found.sort(key=os.fsencode)
    return found


def _is_out(path, out_stat):
    try:
        return same_file(os.lstat(path), out_stat)
    except OSError:
        return False


def read_list(name, null):
    if name == "-":
        data = sys.stdin.buffer.read()
    else:
        try:
            with open(name, "rb") as f:
                data = f.read()
        except OSError:
            raise UsageError(f"--from: cannot read {printable(name)}")
    parts = data.split(b"\0" if null else b"\n")
    return [os.fsdecode(p) for p in parts if p]


def list_inputs(o, out_stat):
    """[(input, rel)] of every INPUT in order, and the folders named that
    had none."""
    pairs, empty = [], []

    def add(name, strict):
        if os.path.isdir(name):
            folder = absolute(name)
            folder = folder.rstrip("/") or "/"
            if out_stat is not None and same_file(os.stat(folder), out_stat):
                raise UsageError(f"--out {printable(o.out)} would be read as input: it is "
                                 f"the folder {printable(name)}")
            files = [f for f in folder_files(folder, out_stat)
                     if chosen(output_rel(f, folder), o.include, o.exclude)]
            if not files:
                warn(f"no input found in {printable(name)}")
                empty.append(name)
            pairs.extend((path, output_rel(path, folder)) for path in files)
        elif os.path.lexists(name) or not strict:
            if name:
                pairs.append((absolute(name), output_rel(name)))
        else:
            raise UsageError(f"no such file or folder: {printable(name)}")

    for kind, name in o.names:
        if kind == "arg":
            add(name, True)
        else:
            # A name in a list that is gone is an input that fails, not a
            # usage error.
            for entry in read_list(name, o.null):
                add(entry, False)
    return pairs, empty


def _mtime(path):
    try:
        return os.stat(path).st_mtime_ns
    except OSError:
        return None


def missing_outputs(out, rel, formats, input_):
    """What an input still needs: None when it needs a run of the worker
    (no .jsonl, or one older than the input: a recording replaced under
    its name), else the formats whose files are missing beside its .jsonl
    (none: it is done)."""
    transcript = _mtime(os.path.join(out, rel + ".jsonl"))
    if transcript is None:
        return None
    recorded = _mtime(input_)
    if recorded is not None and recorded > transcript:
        return None
    return [f for f in formats if not os.path.isfile(os.path.join(out, f"{rel}.{f}"))]
