#!/usr/bin/python3
"""Writes the tone test model: a NeMo transducer directory the engine loads
like a production one (encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx,
tokens.txt) that turns the tones of tone_model.py into their tokens.

    make_model.py [--variant plain|tdt] [--heavy-width N --heavy-layers L] OUTDIR

The networks hold no trained weights; see tone_model.py for how they read
tones. --heavy-width/--heavy-layers add L orthogonal N x N matrix products per
feature frame to the encoder (for benchmarks); they cancel out, so the tokens
stay the same.
"""

import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import tone_model as tm

OPSET = 17
IR_VERSION = 8  # what the engine's onnxruntime reads
F32 = TensorProto.FLOAT


class Graph:
    """Collects nodes and constants under unique names."""

    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, value, dtype=np.float32):
        n = self.name("c")
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), n))
        return n

    def op(self, op_type, inputs, output=None, **attrs):
        out = output or self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def save(self, path, name, inputs, outputs, metadata=None):
        graph = helper.make_graph(self.nodes, name, inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = IR_VERSION
        for key, value in (metadata or {}).items():
            prop = model.metadata_props.add()
            prop.key = key
            prop.value = str(value)
        onnx.checker.check_model(model)
        onnx.save(model, path)


def heavy_matrices(width, layers):
    """Embedding, L orthogonal layers and the read-out that undoes them."""
    rng = np.random.default_rng(20240601)
    embed = np.linalg.qr(rng.standard_normal((width, width)))[0][:, : tm.FEATURE_DIM]
    layer_mats = [np.linalg.qr(rng.standard_normal((width, width)))[0] for _ in range(layers)]
    chain = embed
    for q in layer_mats:
        chain = q @ chain
    # Row vectors: h = x @ embed.T, h = h @ q.T, x = h @ chain.
    return embed.T, [q.T for q in layer_mats], chain


def build_encoder(path, variant, heavy_width, heavy_layers):
    g = Graph()
    bands = tm.VOCAB_SIZE
    x = "audio_signal"  # (N, 80, T)
    if heavy_width:
        embed, layer_mats, readout = heavy_matrices(heavy_width, heavy_layers)
        h = g.op("MatMul", [g.op("Transpose", [x], perm=[0, 2, 1]), g.const(embed)])
        for q in layer_mats:
            h = g.op("MatMul", [h, g.const(q)])
        x = g.op("Transpose", [g.op("MatMul", [h, g.const(readout)])], perm=[0, 2, 1])

    # Band level: the loudest of the band's three bins, (N, B, T).
    peaks = np.array(tm.PEAK_BINS, dtype=np.int64)
    level = g.op("Max", [g.op("Gather", [x, g.const(peaks + d, np.int64)], axis=1) for d in (-1, 0, 1)])

    # A band is active where it is the loudest and above the silence level,
    # and only inside the stream's own frames (batches are padded).
    loudest = g.op("ReduceMax", [level], axes=[1], keepdims=1)
    active = g.op("And", [g.op("GreaterOrEqual", [level, loudest]),
                          g.op("Greater", [level, g.const(tm.ACTIVE_LOG_MEL)])])
    num_feat = g.op("Gather", [g.op("Shape", [x]), g.const(2, np.int64)], axis=0)
    frame_idx = g.op("Range", [g.const(0, np.int64), num_feat, g.const(1, np.int64)])
    in_stream = g.op("Less", [frame_idx, g.op("Unsqueeze", ["length", g.const([1], np.int64)])])
    active = g.op("And", [active, g.op("Unsqueeze", [in_stream, g.const([1], np.int64)])])
    active = g.op("Cast", [active], to=F32)

    # Group feature frames by four into encoder frames (any active -> active).
    front = tm.FRONT_PAD_FEATURE_FRAMES
    sub = tm.SUBSAMPLING_FACTOR
    num_enc = g.op("Div", [g.op("Add", [num_feat, g.const(front + sub - 1, np.int64)]), g.const(sub, np.int64)])
    back = g.op("Sub", [g.op("Mul", [num_enc, g.const(sub, np.int64)]),
                        g.op("Add", [num_feat, g.const(front, np.int64)])])
    zero = g.const([0], np.int64)
    pads = g.op("Concat", [zero, zero, g.const([front], np.int64), zero, zero,
                           g.op("Unsqueeze", [back, g.const([0], np.int64)])], axis=0)
    padded = g.op("Pad", [active, pads])
    grouped = g.op("Reshape", [padded, g.const([0, 0, -1, sub], np.int64)])
    frames = g.op("ReduceMax", [grouped], axes=[3], keepdims=0)  # (N, B, T')

    # Onset: active now and in the next frame, not in the frame before. The
    # next frame must agree because the last, weak feature frame of a tone
    # can make a neighbouring band the loudest for a moment.
    end = g.op("Unsqueeze", [num_enc, g.const([0], np.int64)])
    padded = g.op("Pad", [frames, g.const([0, 0, 1, 0, 0, 1], np.int64)])
    before = g.op("Slice", [padded, g.const([0], np.int64), end, g.const([2], np.int64)])
    after = g.op("Slice", [padded, g.const([2], np.int64), g.op("Add", [end, g.const([2], np.int64)]),
                           g.const([2], np.int64)])
    onset = g.op("Mul", [g.op("Mul", [frames, after]), g.op("Sub", [g.const(1.0), before])])
    onsets_so_far = g.op("CumSum", [g.op("ReduceSum", [onset, g.const([1], np.int64)], keepdims=1),
                                    g.const(2, np.int64)])

    # Run length of each band from each frame on: window sums of 1..K frames
    # that equal their window length.
    k = tm.MAX_DURATION_FRAMES
    rows = g.op("Reshape", [frames, g.const([-1, 1, 0], np.int64)])
    rows = g.op("Pad", [rows, g.const([0, 0, 0, 0, 0, k - 1], np.int64)])
    windows = np.tril(np.ones((k, k), dtype=np.float32)).reshape(k, 1, k)
    sums = g.op("Conv", [rows, g.const(windows)])
    full = g.op("Cast", [g.op("Greater", [sums, g.const(np.arange(k, dtype=np.float32).reshape(1, k, 1) + 0.5)])], to=F32)
    run = g.op("Reshape", [g.op("ReduceSum", [full, g.const([1], np.int64)], keepdims=1), g.op("Shape", [frames])])
    # A tone of n whole frames is active in n + 1 of them (its end frame too).
    duration = g.op("ReduceSum", [g.op("Mul", [onset, run]), g.const([1], np.int64)], keepdims=1)
    duration = g.op("Max", [g.op("Sub", [duration, g.const(1.0)]), g.const(1.0)])

    g.op("Concat", [onset, onsets_so_far, duration], "outputs", axis=1)
    g.op("Div", [g.op("Add", ["length", g.const(front + sub - 1, np.int64)]), g.const(sub, np.int64)],
         "encoded_lengths")

    url = "generated://tone-transducer" if variant == "plain" else "generated://tone-tdt-transducer"
    g.save(path, "tone_encoder",
           [helper.make_tensor_value_info("audio_signal", F32, ["N", tm.FEATURE_DIM, "T"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, ["N"])],
           [helper.make_tensor_value_info("outputs", F32, ["N", bands + 2, "T_out"]),
            helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"])],
           {"vocab_size": tm.VOCAB_SIZE, "subsampling_factor": tm.SUBSAMPLING_FACTOR,
            "normalize_type": "NA", "pred_rnn_layers": 1, "pred_hidden": 1,
            "feat_dim": tm.FEATURE_DIM, "url": url})


def build_decoder(path):
    # Its output is the number of tokens emitted so far (blank is not one).
    g = Graph()
    emitted = g.op("Cast", [g.op("Not", [g.op("Equal", ["targets", g.const(tm.BLANK_ID, np.int32)])])], to=F32)
    count = g.op("Add", [g.op("Reshape", ["states.1", g.const([-1, 1], np.int64)]), emitted])
    g.op("Unsqueeze", [count, g.const([2], np.int64)], "decoder_output")
    g.op("Identity", ["target_length"], "decoder_output_length")
    g.op("Reshape", [count, g.const([1, -1, 1], np.int64)], "states")
    g.op("Identity", ["states.2"], "next_states.2")

    def state(name):
        return helper.make_tensor_value_info(name, F32, [1, "N", 1])

    g.save(path, "tone_decoder",
           [helper.make_tensor_value_info("targets", TensorProto.INT32, ["N", 1]),
            helper.make_tensor_value_info("target_length", TensorProto.INT32, ["N"]),
            state("states.1"), state("states.2")],
           [helper.make_tensor_value_info("decoder_output", F32, ["N", 1, 1]),
            helper.make_tensor_value_info("decoder_output_length", TensorProto.INT32, ["N"]),
            state("states"), state("next_states.2")])


def build_joiner(path, variant):
    g = Graph()
    bands = tm.VOCAB_SIZE
    enc = g.op("Reshape", ["encoder_outputs", g.const([0, -1], np.int64)])

    def part(lo, hi):
        return g.op("Slice", [enc, g.const([lo], np.int64), g.const([hi], np.int64), g.const([1], np.int64)])

    onset, onsets_so_far, duration = part(0, bands), part(bands, bands + 1), part(bands + 1, bands + 2)
    emitted = g.op("Reshape", ["decoder_outputs", g.const([0, -1], np.int64)])
    # Emit only while fewer tokens were emitted than onsets were seen.
    owed = g.op("Cast", [g.op("Greater", [g.op("Sub", [onsets_so_far, emitted]), g.const(0.5)])], to=F32)
    token_logits = g.op("Mul", [g.op("Mul", [onset, owed]), g.const(10.0)])
    blank_logit = g.op("Add", [g.op("Mul", [emitted, g.const(0.0)]), g.const(5.0)])
    parts = [token_logits, blank_logit]
    width = bands + 1
    if variant == "tdt":
        skips = np.arange(tm.MAX_DURATION_FRAMES, dtype=np.float32).reshape(1, -1)
        diff = g.op("Sub", [duration, g.const(skips)])
        parts.append(g.op("Neg", [g.op("Mul", [diff, diff])]))
        width += tm.MAX_DURATION_FRAMES
    logits = g.op("Concat", parts, axis=1)
    g.op("Reshape", [logits, g.const([0, 1, 1, -1], np.int64)], "logit")
    g.save(path, "tone_joiner",
           [helper.make_tensor_value_info("encoder_outputs", F32, ["N", bands + 2, 1]),
            helper.make_tensor_value_info("decoder_outputs", F32, ["N", 1, 1])],
           [helper.make_tensor_value_info("logit", F32, ["N", 1, 1, width])])


def write_model(outdir, variant="plain", heavy_width=0, heavy_layers=0):
    if variant not in ("plain", "tdt"):
        raise ValueError(f"unknown variant {variant!r}")
    if (heavy_width > 0) != (heavy_layers > 0):
        raise ValueError("--heavy-width and --heavy-layers go together")
    if heavy_width and heavy_width < tm.FEATURE_DIM:
        raise ValueError(f"--heavy-width must be at least {tm.FEATURE_DIM}")
    os.makedirs(outdir, exist_ok=True)
    build_encoder(os.path.join(outdir, "encoder.int8.onnx"), variant, heavy_width, heavy_layers)
    build_decoder(os.path.join(outdir, "decoder.int8.onnx"))
    build_joiner(os.path.join(outdir, "joiner.int8.onnx"), variant)
    with open(os.path.join(outdir, "tokens.txt"), "w", encoding="utf-8") as f:
        f.write(tm.tokens_txt())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--variant", choices=("plain", "tdt"), default="plain")
    parser.add_argument("--heavy-width", type=int, default=0)
    parser.add_argument("--heavy-layers", type=int, default=0)
    parser.add_argument("outdir")
    args = parser.parse_args()
    try:
        write_model(args.outdir, args.variant, args.heavy_width, args.heavy_layers)
    except ValueError as e:
        parser.error(str(e))


if __name__ == "__main__":
    main()
