#!/usr/bin/env python3
"""The engine's own Python API (the sherpa-onnx wheel of
scripts/python-requirements.txt, so run it with the venv's python) on a media
file, for the speed section (speech_speed_bench.py): the worker's windows in
the worker's engine calls on as many threads, or the whole file as one stream.

    python_api_decode.py MODEL_DIR MEDIA --engine-threads E --windows CUTS.json
                         --workers W --per-call C --per-group G
    python_api_decode.py MODEL_DIR MEDIA --engine-threads E --whole

CUTS.json is what bench/e2e/show_windows prints for the samples of MEDIA; W, C
and G are the worker's schedule, as bench/e2e/show_plan prints it. Creates the
recognizer, prints {"ready":true} as the worker does, reads the samples that
ffmpeg makes with the worker's arguments, decodes, and prints one JSON line:
load_seconds (the recognizer's creation), read_seconds, decode_seconds and the
words, in order.
"""

import argparse
import json
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import sherpa_onnx

from measuring import ffmpeg_alone
from worker_mirror import engine_calls, network_file, words_of_tokens

SAMPLE_RATE = 16000


def network(model_dir, net):
    path = network_file(model_dir, net)
    if path is None:
        sys.exit(f"no {net} network in {model_dir}")
    return path


def read_samples(media):
    done = subprocess.run(ffmpeg_alone(media), stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        sys.exit(f"ffmpeg failed on {media}: {done.stderr.decode(errors='replace').strip()}")
    # As the worker reads them: a signed 16-bit value times 2^-15.
    return np.frombuffer(done.stdout, dtype="<i2").astype(np.float32) / np.float32(32768)


def decode(recognizer, pieces):
    """The words of the pieces of samples, one engine call: the single-stream
    call for one, the multi-stream call for more, as the worker calls it."""
    streams = []
    for piece in pieces:
        stream = recognizer.create_stream()
        stream.accept_waveform(SAMPLE_RATE, piece)
        streams.append(stream)
    if len(streams) == 1:
        recognizer.decode_stream(streams[0])
    else:
        recognizer.decode_streams(streams)
    return [word for stream in streams for word in words_of_tokens(stream.result.tokens)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model")
    parser.add_argument("media")
    parser.add_argument("--engine-threads", type=int, required=True)
    parser.add_argument("--whole", action="store_true", help="the whole file as one stream")
    parser.add_argument("--windows", metavar="CUTS.json")
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--per-call", type=int, default=1)
    parser.add_argument("--per-group", type=int, default=3)
    args = parser.parse_args()
    if args.whole == bool(args.windows):
        parser.error("give either --whole or --windows")
    if min(args.engine_threads, args.workers, args.per_call, args.per_group) < 1:
        parser.error("every count must be at least 1")

    start = time.monotonic()
    recognizer = sherpa_onnx.OfflineRecognizer.from_transducer(
        encoder=network(args.model, "encoder"), decoder=network(args.model, "decoder"),
        joiner=network(args.model, "joiner"), tokens=os.path.join(args.model, "tokens.txt"),
        num_threads=args.engine_threads, sample_rate=SAMPLE_RATE, feature_dim=80, model_type="nemo_transducer",
        decoding_method="greedy_search")
    load_seconds = time.monotonic() - start
    print(json.dumps({"ready": True}, separators=(",", ":")), flush=True)

    start = time.monotonic()
    samples = read_samples(args.media)
    read_seconds = time.monotonic() - start

    start = time.monotonic()
    if args.whole:
        words = decode(recognizer, [samples])
    else:
        with open(args.windows, encoding="utf-8") as f:
            cuts = json.load(f)["windows"]
        pieces = [samples[int(first):int(first) + int(count)] for first, count in cuts]
        calls = engine_calls(len(pieces), args.per_call, args.per_group)
        # The pool's queue hands the calls out oldest first, as the worker's threads take them.
        with ThreadPoolExecutor(max_workers=args.workers) as pool:
            found = pool.map(lambda call: decode(recognizer, [pieces[i] for i in call]), calls)
            words = [word for call_words in found for word in call_words]
    decode_seconds = time.monotonic() - start
    print(json.dumps({"load_seconds": load_seconds, "read_seconds": read_seconds,
                      "decode_seconds": decode_seconds, "words": words}))


if __name__ == "__main__":
    main()
