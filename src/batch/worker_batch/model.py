"""The model folder: the files the worker loads from it and their size."""

import os

from .program import UsageError
from .shown import printable

NETWORKS = ("encoder", "decoder", "joiner")
NETWORK_KINDS = (".int8.onnx", ".fp16.onnx", ".fp32.onnx", ".onnx")


def model_files(model):
    """The files the worker loads from a model folder: for each network the
    first of its kinds that is a regular file, and tokens.txt; None for a
    network that has none."""
    files = {}
    for net in NETWORKS:
        files[net] = next((os.path.join(model, net + kind) for kind in NETWORK_KINDS
                           if os.path.isfile(os.path.join(model, net + kind))), None)
    tokens = os.path.join(model, "tokens.txt")
    files["tokens"] = tokens if os.path.isfile(tokens) else None
    return files


def model_bytes(model):
    """The size of what a run loads (a model folder may hold other
    kinds of the networks too, which it does not)."""
    total = 0
    for path in model_files(model).values():
        try:
            total += os.stat(path).st_size if path else 0
        except OSError:
            pass
    return total


def check_model(model):
    """The model's folder has what the worker loads, so that a wrong
    --model is one usage error rather than every input failing."""
    if not os.path.isdir(model):
        raise UsageError(f"--model: not a folder: {printable(model)}")
    files = model_files(model)
    if files["tokens"] is None:
        raise UsageError(f"--model: no tokens.txt in {printable(model)}")
    for net in NETWORKS:
        if files[net] is None:
            raise UsageError(f"--model: no {net} network in {printable(model)}")
