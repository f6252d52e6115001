#!/usr/bin/python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/.

The seeds are kept in the repository; this only shows how each was made and
remakes them after a change of an input layout (see each *_fuzz.cpp):

    tests/fuzz/make_seeds.py
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def args(*words):
    return b"\0".join(w.encode() if isinstance(w, str) else w for w in words)


OPTIONS = {
    "none": b"",
    "minimal": args("--model", "m", "--ffmpeg", "ff", "in.wav"),
    "every_option": args("--model", "m", "--ffmpeg", "ff", "--start", "+2.5e1", "--batch", "007",
                         "--provider", "cuda", "a.wav"),
    "repeated_options": args("a.wav", "--start", "1.e2", "--start", ".5", "--batch", "+4",
                             "--batch", "0", "--provider", "cuda", "--provider", "cpu",
                             "--model", "m", "--ffmpeg", "f", "--model", "n"),
    "value_is_an_option": args("--model", "--ffmpeg", "ff", "x.wav"),
    "trailing_model": args("--model", "a", "--model"),
    "start_words": args("--start", "-InFiNiTy", "--start", "nan", "--model", "m", "--ffmpeg", "f",
                        "-"),
    "start_empty": args("--start", ""),
    "start_bad": args("--start", "1,5"),
    "start_tiny": args("--start", "2.4703282292062328e-324", "--model", "m", "--ffmpeg", "f", "x"),
    "start_huge": args("--start", "1e309", "--model", "m", "--ffmpeg", "f", "x"),
    "start_long": args("--start", "0." + "0" * 400 + "1e400", "--model", "m", "--ffmpeg", "f", "x"),
    "batch_max": args("--batch", "18446744073709551615", "--model", "m", "--ffmpeg", "f", "x"),
    "batch_over": args("--batch", "18446744073709551616"),
    "batch_sign": args("--batch", "-1"),
    "batch_trailing": args("--batch", "--model"),
    "provider_gpu": args("--provider", "gpu"),
    "provider_none": args("--model", "m", "--provider"),
    "provider_quoting": args("--provider", "\t\"\\\r\n\u200b\u0301é"),
    "provider_invalid_utf8": args("--provider", b"\xff\xc3(\x1b"),
    "unexpected": args("--model", "m", "--ffmpeg", "ff", "a.wav", "b.wav"),
    "double_dash": args("--"),
    "short_option_as_file": args("-v", "--model", "m", "--ffmpeg", "f"),
    "equals_form": args("--model=m"),
}

ENGINE_RESULT = {
    "full": b'\0{"lang":"","text":" hello","tokens":[" he","llo"],"timestamps":[0.0,0.25],'
            b'"durations":[0.1,0.2],"ys_log_probs":[-0.1,-2],"words":[]}',
    "null_lists": b'\0{"text":"","tokens":[],"timestamps":null,"durations":null}\n',
    "integer_times": b'\0 {"tokens":["a"], "text":"a", "timestamps":[1,-2,3e0,1e39,18446744073709551615]}\t',
    "nested_other": b'\0{"x":{"tokens":1,"text":[{"timestamps":null}]},"text":"t","tokens":["\\u0000\\"\\ud83d\\ude00"]}',
    "missing_text": b'\0{"tokens":[]}',
    "missing_tokens": b'\0{"text":""}',
    "duplicate_tokens": b'\0{"text":"","tokens":[],"tokens":[]}',
    "duplicate_other": b'\0{"text":"","tokens":[],"lang":1,"lang":2}',
    "number_token": b'\0{"text":"","tokens":[1]}',
    "null_text": b'\0{"text":null,"tokens":[]}',
    "trailing_value": b'\0{"text":"","tokens":[]} {}',
    "byte_order_mark": b'\0\xef\xbb\xbf{"text":"","tokens":[]}',
    "invalid_utf8": b'\0{"text":"\xff","tokens":[" \xe2\x82","\xc0\xaf"]}',
    "empty_text": b"\0",
    "no_text": b"\1",
    "not_json": b"\0{text: 1}",
    "array": b'\0[{"text":"","tokens":[]}]',
    "huge_numbers": b'\0{"text":"1e400","tokens":["-1e400"],"timestamps":[1e400,-1e400,1e-400,'
                    + b"9" * 400 + b'],"durations":[0.' + b"0" * 400 + b'1e400],'
                    b'"x":[1E+999,{"y":-1e400}]}',
    "huge_token": b'\0{"text":"","tokens":[1e400]}',
    "huge_run_on": b'\0{"text":"","tokens":[],"timestamps":[-1e401e39-400]}',
    "unpaired_surrogates": b'\0{"text":"\\udc00","tokens":["\\ud800","a\\uDBFF\\u0041",'
                           b'"\\ud800\\ud800\\udc00","x\\ud800"],"\\ud800":"\\udfff"}',
    "broken_after_surrogate": b'\0{"text":"","tokens":["\\ud800\\u12"]}',
}


def f64(x):
    return struct.pack("<d", x)


def word(text, start, end):
    data = text.encode() if isinstance(text, str) else text
    return bytes([len(data)]) + data + f64(start) + f64(end)


JSON_LINE = {
    "empty": f64(0.0),
    "two_words": f64(25.5) + word("hello", 10.0, 10.5) + word("world", 10.5, 10.6),
    "escapes": f64(30.0) + word('say "\\\t\b\f\n\r\x00\x1b\x7f/', 0.1, 1e16)
               + word("мир 日本語", 1e-6, 2.5e-6),
    "non_finite": f64(float("nan")) + word("a", float("inf"), float("-inf"))
                  + word("b", -0.0, 5e-324),
    "extremes": f64(1.7976931348623157e308) + word("c", 1e-5, 9.999999999999999e15)
                + word("d", 1e15, 0.00042) + word("c", 12.34, 10.319999992847443),
    "invalid_utf8": f64(1.0) + word(b"\xff\xfe\xed\xa0\x80\xf4\x90\x80\x80", 1.0, 2.0),
    "same_keys": f64(2.0) + word("k", 1.0, 1.0) + word("k", 2.0, 2.0) + word("", 3.0, 3.0)
                 + word("k\x00", 4.0, 4.0),
}


def chunk(size, kind, fill=b""):
    return struct.pack("<HB", size & 0xFFFF, size >> 16) + bytes([kind]) + fill


def f32(x):
    return struct.pack("<f", x)


def noise(size, seed, loudness):
    return chunk(size, 3, struct.pack("<I", seed) + bytes([loudness]))


WINDOW_CUTTER = {
    "nothing": f64(0.0),
    "just_short": f64(0.0) + chunk(1599, 0),
    "just_long_enough": f64(1.5) + chunk(1600, 1, f32(0.25)),
    "silence_one_chunk": f64(0.0) + chunk(500000, 0),
    "noise_reads": f64(0.00003) + noise(32769, 7, 200) * 20,
    "odd_chunks": f64(12.3456) + b"".join(noise(n, n, 255) for n in (1, 0, 32769, 70000, 123457,
                                                                     240000, 479999, 2)),
    "nan_everywhere": f64(float("nan")) + chunk(500000, 1, f32(float("nan"))),
    "infinite_then_noise": f64(-1.0) + chunk(400000, 2, bytes([1]) + f32(float("inf"))
                                              + f32(float("-inf"))) + noise(200000, 3, 128),
    "overflowing_energy": f64(1e300) + chunk(480000, 1, f32(3e38)),
    "quiet_gaps": f64(2.0) + b"".join(noise(9600, i, 255) + chunk(3200, 0) for i in range(60)),
    "near_silent_noise": f64(0.0) + noise(500000, 11, 1) + chunk(100000, 2, bytes([3]) +
                                                             f32(1e-30) + f32(-0.0) + f32(1e-45)),
}


def caption_words(*words):
    """(text, step from the start before in ms, length in ms, line ends after it)."""
    out = b""
    for text, step, length, line_ends in words:
        data = text.encode() if isinstance(text, str) else text
        out += bytes([len(data)]) + data + struct.pack("<HH", step, length) + bytes([line_ends])
    return out


def caption_rules(max_chars, max_lines, min_tens_ms, max_forty_ms, gap_ms):
    return bytes([max_chars - 1, max_lines - 1, min_tens_ms, max_forty_ms, gap_ms])


DEFAULT_RULES = caption_rules(42, 2, 83, 175, 83)
CAPTIONS = {
    "nothing": b"",
    "sentences": DEFAULT_RULES + caption_words(*((f"word{i}" + ("." if i % 7 == 6 else ""), 600, 400,
                                                   i % 5 == 4) for i in range(40))),
    "long_word_narrow": caption_rules(8, 1, 20, 10, 200) + caption_words(
        ("a", 0, 100, 0), ("x" * 50, 10, 900, 1), ("b", 10, 50, 0), ("c", 5, 5, 0)),
    "awkward_text": DEFAULT_RULES + caption_words(
        ("a<b", 100, 400, 0), ("&", 500, 400, 0), ("-->", 500, 400, 1), ("\t\n", 500, 1, 0),
        ("\u65e5\u672c\u8a9e", 500, 400, 0), ("e\u0301t\u00e9", 10, 400, 1), (b"\xff\xc3(", 0, 0, 0)),
    "overlaps_and_pauses": caption_rules(20, 3, 0, 1, 0) + caption_words(
        ("one", 0, 5000, 0), ("two", 10, 10, 1), ("three", 4000, 60000, 1), ("four", 65535, 0, 0),
        ("five", 0, 65535, 1)),
}


def main():
    for target, seeds in (("options", OPTIONS), ("engine_result", ENGINE_RESULT),
                          ("json_line", JSON_LINE), ("window_cutter", WINDOW_CUTTER),
                          ("captions", CAPTIONS)):
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
