"""The tone test model: which pure tone stands for which token, and when the
engine reports it.

Shared by make_model.py (builds the networks), make_tones.py (writes the
recordings) and the tests, so all three agree on one table.

How the model reads tones (measured against sherpa-onnx 1.13.8):
- The engine computes 80 log-mel bins every 10 ms. Each token owns a band of
  three bins around the bin its tone peaks in.
- A feature frame marks a band active when it is the loudest band and louder
  than ACTIVE_LOG_MEL. Four feature frames make one encoder frame (40 ms),
  active when any of its four is; the grouping is shifted by two feature
  frames so that an onset on a multiple of 40 ms lies well inside its frame.
- An onset is an encoder frame where a band is active, was not in the frame
  before and still is in the frame after. The joiner emits the band's token
  at an onset and blank elsewhere: one token per tone, at its onset; nothing
  for silence; the same tone again after at least 80 ms of silence gives the
  token again (after 40 ms the two tones merge into one token).
- The decoder counts the tokens emitted so far and the encoder counts onsets,
  so the engine's repeated joiner calls on one frame still give one token.
- Timestamps: an onset's frame start, so within -25..+16 ms of the onset and
  equal to it for onsets on multiples of 0.04 s (expected_timestamp).
- TDT durations: the frames from the onset's frame to the frame of the tone's
  end, i.e. the tone's length on the 40 ms grid, at least 1 and at most
  MAX_DURATION_FRAMES - 1 frames (expected_duration); the engine skips that
  many frames after the token. A tone on the grid gets its own length.
- Two tones must start at least 80 ms apart; back to back (no silence) is
  fine for different tokens.
"""

from typing import NamedTuple, Optional

WORD_MARKER = "\u2581"


class Token(NamedTuple):
    symbol: str  # as written in tokens.txt
    frequency_hz: float


# Frequencies were chosen by sweeping tones through the engine's features:
# each puts its peak in the middle of its own band, with the band at least
# 3 natural-log units above any other band. All stay below 3500 Hz so that
# 8 kHz recordings still carry them.
TOKENS = (
    Token("\u2581he", 290.0),
    Token("llo", 440.0),
    Token("\u2581world", 580.0),
    Token("\u2581\u043c\u0438\u0440", 730.0),  # ▁мир
    Token("\u2581\u65e5\u672c", 880.0),  # ▁日本
    Token("\u8a9e", 1030.0),  # 語
    Token("\u2581say", 1190.0),
    Token('"', 1390.0),
    Token("\u2581back\\slash", 1620.0),
    Token(WORD_MARKER, 1880.0),  # the engine shows it as a lone space
    Token("\u2581the", 2190.0),
    Token("re", 2540.0),
    Token("\u2581end", 2950.0),
    Token(".", 3440.0),
)

VOCAB_SIZE = len(TOKENS)  # without the blank
BLANK_ID = VOCAB_SIZE
BLANK_SYMBOL = "<blk>"

# Mel bin (0..79) each token's tone peaks in; its band is this bin and both
# neighbours.
PEAK_BINS = tuple(7 + 4 * i for i in range(VOCAB_SIZE))

FEATURE_DIM = 80
FEATURE_SHIFT_SECONDS = 0.01
SUBSAMPLING_FACTOR = 4
FRAME_SECONDS = FEATURE_SHIFT_SECONDS * SUBSAMPLING_FACTOR  # 0.04
# Inactive feature frames put before the first one before grouping by four.
FRONT_PAD_FEATURE_FRAMES = 2
# The engine prints about -15.9 for silence and -2..3 for a tone of
# amplitude 0.3; a tone of amplitude 0.02 still clears this.
ACTIVE_LOG_MEL = -8.0
# TDT duration classes: skips of 0 .. MAX_DURATION_FRAMES - 1 frames.
MAX_DURATION_FRAMES = 64

# Measured: an onset up to 14.5-16.5 ms before an encoder frame's start (by
# token) already counts for that frame; a tone's end up to 22-25 ms before it
# makes that frame its last.
ONSET_EARLY_SECONDS = 0.0155
END_EARLY_SECONDS = 0.0235
# Within this of a measured boundary the frame is not certain.
UNCERTAIN_SECONDS = 0.0025

DEFAULT_AMPLITUDE = 0.3
# Raised-cosine ramps at both ends of a tone keep its edges from splattering
# into other bands.
RAMP_SECONDS = 0.002


def token_text(index: int) -> str:
    """The token's text as the engine reports it (U+2581 shown as a space)."""
    symbol = TOKENS[index].symbol
    if symbol.startswith(WORD_MARKER):
        return " " + symbol[len(WORD_MARKER):]
    return symbol


def frequency(index: int) -> float:
    return TOKENS[index].frequency_hz


def token_for_frequency(freq_hz: float) -> Optional[int]:
    """The token whose tone this is, or None."""
    return next((i for i, t in enumerate(TOKENS) if t.frequency_hz == freq_hz), None)


def tokens_txt() -> str:
    lines = [f"{t.symbol} {i}" for i, t in enumerate(TOKENS)]
    lines.append(f"{BLANK_SYMBOL} {BLANK_ID}")
    return "\n".join(lines) + "\n"


def _frame(seconds: float, early: float, what: str) -> int:
    position = (seconds + early) / FRAME_SECONDS
    frame = int(round(position, 9) // 1)
    if min(position - frame, frame + 1 - position) * FRAME_SECONDS < UNCERTAIN_SECONDS:
        raise ValueError(f"{what} at {seconds} s is too close to an encoder frame boundary "
                         f"to predict; put it near a multiple of {FRAME_SECONDS} s")
    return frame


def expected_timestamp(start: float) -> float:
    """The timestamp the engine reports for a tone starting at `start`: the
    start moved onto the 40 ms grid (a start within 10 ms of a multiple of
    0.04 s gives that multiple). Raises ValueError for starts whose frame
    cannot be predicted."""
    return round(_frame(start, ONSET_EARLY_SECONDS, "an onset") * FRAME_SECONDS, 6)


def expected_duration(start: float, duration: float) -> float:
    """The TDT duration the engine reports for the tone: its length on the
    40 ms grid (from its onset's frame to its end's frame), at least one
    frame and at most MAX_DURATION_FRAMES - 1 frames. A tone on the grid
    gets its own length."""
    onset = _frame(start, ONSET_EARLY_SECONDS, "an onset")
    frames = _frame(start + duration, END_EARLY_SECONDS, "a tone end") - onset
    return round(min(max(frames, 1), MAX_DURATION_FRAMES - 1) * FRAME_SECONDS, 6)
