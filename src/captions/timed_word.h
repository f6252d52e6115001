// A word of the transcript on the caption time line, in whole milliseconds,
// the unit every caption format writes. Plain value.
#pragma once

#include <cstdint>
#include <string>

using Millis = int64_t;

struct TimedWord {
  std::string text;  // valid UTF-8, no control characters, no white space at either end
  Millis start = 0;
  Millis end = 0;  // never before start
  friend bool operator==(const TimedWord&, const TimedWord&) = default;
};
