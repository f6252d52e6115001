// One cue: its time on screen and its words, broken into lines. Plain value;
// the walk over its lines that every writer shares.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "timed_word.h"

struct Cue {
  Millis start = 0;
  Millis end = 0;  // after start
  std::vector<TimedWord> words;
  std::vector<size_t> line_sizes;  // words on each line, in order; they add up to words.size()
  friend bool operator==(const Cue&, const Cue&) = default;
};

// The cue's lines: append_word(word) for each word's index in order, a space
// between the words of one line and a line feed after each line.
template <class AppendWord>
void append_cue_lines(std::string& out, const Cue& cue, AppendWord append_word) {
  size_t word = 0;
  for (const size_t size : cue.line_sizes) {
    for (size_t i = 0; i < size; ++i, ++word) {
      if (i > 0) out += ' ';
      append_word(word);
    }
    out += '\n';
  }
}
