"""Downloads a NeMo transducer in the engine's layout from the model hub by
name, once, into the cache folder, and prints the folder it is in.

    fetch-model [NAME...]

With no NAME, the names of DEFAULT_NAMES are tried in order; the first that
downloads wins. A folder fetched before is printed at once, without asking the
hub. Failures go to standard error, one line per name with what the hub
answered. Exit status: 0 a folder was printed; 1 every name was refused
(HTTP 401, 403, 404) or holds no model the worker loads; 2 a bad command line
or name; 3 none was had and at least one could not be tried to the end (the
hub unreachable, a transfer or the disk failed), so trying later may help.

Run by scripts/fetch-model with the checkout's virtual environment, which has
huggingface_hub; the tests and benchmarks import it for the same folder.
"""

import fcntl
import json
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "batch"))
from worker_batch.model import NETWORK_KINDS, NETWORKS, model_files as worker_files  # noqa: E402

# parakeet TDT 0.6b v2 (English) first, then v3 (25 European languages), then
# a small fast-conformer transducer that keeps tests fast where it is served.
DEFAULT_NAMES = (
    "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8",
    "csukuangfj/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8",
    "csukuangfj/sherpa-onnx-nemo-parakeet_tdt_transducer_110m-en-36000-int8",
)
TOKENS = "tokens.txt"
# Kept beside the networks when the repository has them: the licence and the
# model card, and the test recordings with their transcripts.
EXTRA = re.compile(r"(README\.md|LICENSE(\.txt)?|test_wavs/[A-Za-z0-9._-]+\.(wav|txt))")
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]*/[A-Za-z0-9][A-Za-z0-9_.-]*")
MARKER = ".fetched.json"

REFUSED, UNREACHABLE = 1, 3


class NameFailed(Exception):
    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(Path.home(), ".cache")
    return Path(base) / "speech-worker"


def model_folder(name):
    return cache_root() / "models" / name


def valid_name(name):
    return NAME.fullmatch(name) is not None and ".." not in name


def model_files(folder):
    """The files of the folder that the worker loads, or None when one lacks."""
    files = worker_files(str(folder))
    paths = [files[net] for net in NETWORKS] + [files["tokens"]]
    return None if None in paths else [Path(f) for f in paths]


def chosen_files(repo_files):
    """What to download of a repository's files: each network in the preferred
    form, the tokens and the extras; None when the worker could not load it."""
    present = set(repo_files)
    chosen = []
    for net in NETWORKS:
        name = next((net + kind for kind in NETWORK_KINDS if net + kind in present), None)
        if name is None:
            return None
        chosen.append(name)
    if TOKENS not in present:
        return None
    return chosen + [TOKENS] + sorted(f for f in present if EXTRA.fullmatch(f))


def fetched(name):
    """The folder of a name fetched before, complete, or None; asks nobody."""
    folder = model_folder(name)
    if (folder / MARKER).is_file() and model_files(folder) is not None:
        return folder
    return None


def shown_answer(error):
    """One line of what the hub said: its status and the first line of its text."""
    response = getattr(error, "response", None)
    status = getattr(response, "status_code", None)
    if status is None:
        text = " ".join(str(error).split())
        return None, f"could not reach the hub ({type(error).__name__}: {text[:200]})"
    try:
        body = " ".join(response.text.split())
    except Exception:  # a body that is not text says nothing more
        body = ""
    body = "".join(c for c in body if c.isprintable())[:200]
    return status, f"HTTP {status}" + (f": {body}" if body else "")


def download(name, api, hf_hub_download):
    try:
        repo_files = api.list_repo_files(name)
    except Exception as error:  # the hub's client raises several unrelated kinds
        status, answer = shown_answer(error)
        refused = status is not None and 400 <= status < 500
        raise NameFailed(REFUSED if refused else UNREACHABLE, answer) from error
    chosen = chosen_files(repo_files)
    if chosen is None:
        raise NameFailed(REFUSED, "holds no encoder, decoder and joiner in .onnx and tokens.txt")
    models = model_folder(name).parent
    models.mkdir(parents=True, exist_ok=True)
    partial = Path(tempfile.mkdtemp(prefix=".partial-", dir=models))
    try:
        for file in chosen:
            hf_hub_download(name, file, local_dir=partial)
        # The client keeps its own bookkeeping in the folder; the model needs none.
        shutil.rmtree(partial / ".cache", ignore_errors=True)
        if model_files(partial) is None:
            raise NameFailed(REFUSED, "the downloaded folder holds no complete model")
        (partial / MARKER).write_text(json.dumps({"name": name, "files": chosen}) + "\n")
        target = model_folder(name)
        shutil.rmtree(target, ignore_errors=True)
        os.rename(partial, target)
        return target
    except NameFailed:
        raise
    except Exception as error:
        status, answer = shown_answer(error)
        raise NameFailed(UNREACHABLE, answer) from error
    finally:
        shutil.rmtree(partial, ignore_errors=True)


def fetch(name):
    """The folder of name, downloaded under a lock unless it was before."""
    folder = fetched(name)
    if folder is not None:
        return folder
    from huggingface_hub import HfApi, hf_hub_download
    from huggingface_hub.utils import disable_progress_bars, logging

    # At a terminal the client's bars and retry notes show progress; elsewhere
    # the one line per name is the whole story.
    if not sys.stderr.isatty():
        disable_progress_bars()
        logging.set_verbosity_error()
    locks = cache_root() / "models"
    locks.mkdir(parents=True, exist_ok=True)
    with open(locks / f".lock-{name.replace('/', '--')}", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return fetched(name) or download(name, HfApi(), hf_hub_download)


def first_model(names=DEFAULT_NAMES):
    """(folder, []) for the first name that can be had, else (None, failures),
    each failure (name, status, reason)."""
    failures = []
    for name in names:
        try:
            return fetch(name), failures
        except NameFailed as failure:
            failures.append((name, failure.status, str(failure)))
    return None, failures


def main(argv):
    if any(a in ("-h", "--help") for a in argv):
        print(__doc__.strip())
        return 0
    names = argv or list(DEFAULT_NAMES)
    bad = [n for n in names if not valid_name(n)]
    if bad:
        for n in bad:
            print(f"fetch-model: not a model name (owner/name): {n!r}", file=sys.stderr)
        return 2
    folder, failures = first_model(names)
    for name, _, reason in failures:
        print(f"fetch-model: {name}: {reason}", file=sys.stderr)
    if folder is not None:
        print(folder)
        return 0
    return UNREACHABLE if any(s == UNREACHABLE for _, s, _ in failures) else REFUSED


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
