// One cue: its time on screen and its words, broken into lines. Plain value.
#pragma once

#include <cstddef>
#include <vector>

#include "timed_word.h"

struct Cue {
  Millis start = 0;
  Millis end = 0;  // after start
  std::vector<TimedWord> words;
  std::vector<size_t> line_sizes;  // words on each line, in order; they add up to words.size()
  friend bool operator==(const Cue&, const Cue&) = default;
};
