// The rules that cues are formed by, with the defaults of broadcast English
// subtitles. Plain value.
#pragma once

#include <cstddef>

#include "timed_word.h"

struct CueOptions {
  size_t max_chars = 42;  // code points a line, spaces and punctuation included
  size_t max_lines = 2;
  Millis min_duration = 833;  // 5/6 s, 20 frames at 24 frames a second
  Millis max_duration = 7000;
  Millis min_gap = 83;  // 2 frames at 24 frames a second
  // A silence between two words at least this long starts a new cue (and a
  // new paragraph of plain text): longer than every pause inside the test
  // recordings' runs of speech, shorter than those between them (README).
  Millis long_pause = 1000;
  // A cue stays up long enough to be read at this many code points a second,
  // but no more than max_reading_extension past its last word.
  size_t max_reading_chars_per_second = 17;
  Millis max_reading_extension = 500;
};
