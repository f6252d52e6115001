"""What the worker should print for a tone recording, worked out independently
of the program: where the windows fall and which words each window gives."""

import numpy as np

import make_tones
import tone_model as tm

RATE = 16000
MIN_LEN, MAX_LEN, FRAME, LAST_MIN = 320000, 480000, 320, 1600
# An onset is reported on the encoder's grid, counted from the window start.
FRAME_TOLERANCE = tm.FRAME_SECONDS + 0.005


def window_bounds(samples, first_index=0):
    """[(start index, end index)] of the windows the cutter makes of samples
    whose first one has index first_index on the file's time line."""
    bounds, pos = [], 0
    while len(samples) - pos >= MAX_LEN:
        frames = samples[pos + MIN_LEN:pos + MAX_LEN].astype(np.float32).reshape(-1, FRAME)
        energy = np.einsum("ij,ij->i", frames, frames)
        cut = MIN_LEN + int(np.argmin(energy)) * FRAME + FRAME // 2
        bounds.append((pos, pos + cut))
        pos += cut
    if len(samples) - pos >= LAST_MIN:
        bounds.append((pos, len(samples)))
    return [(first_index + a, first_index + b) for a, b in bounds]


class ExpectedWord:
    def __init__(self, text, start, end):
        self.text, self.start, self.end = text, start, end

    def __repr__(self):
        return f"ExpectedWord({self.text!r}, {self.start:.3f}, {self.end:.3f})"


def expected_words(schedule, bounds, tdt):
    """The words of every window in order, as the word rules form them from
    the tones' onsets (times approximate to within one encoder frame)."""
    tones = sorted(map(make_tones.as_tone, schedule), key=lambda t: t.start)
    words = []
    for lo, hi in bounds:
        inside = [t for t in tones if lo / RATE <= t.start < hi / RATE]
        window_words = []
        for i, tone in enumerate(inside):
            text = tm.token_text(tone.token)
            trimmed = text.lstrip()
            if not trimmed:
                continue
            if tdt:
                end = tone.start + tm.expected_duration(tone.start, tone.duration)
            elif i + 1 < len(inside):
                end = inside[i + 1].start
            else:
                end = tone.start + 0.1
            if text.startswith(" ") or not window_words:
                window_words.append(ExpectedWord(trimmed, tone.start, end))
            else:
                window_words[-1].text += trimmed
                window_words[-1].end = end
        words += window_words
    return words


def line_ends(bounds, group):
    """The end times of the transcript lines when `group` windows are handed
    over at a time and the rest at the end."""
    ends = [bounds[i - 1][1] / RATE for i in range(group, len(bounds) + 1, group)]
    if len(bounds) % group:
        ends.append(bounds[-1][1] / RATE)
    return ends
