// Plain text: the words of each transcript line joined by spaces on a line of
// their own, and an empty line between paragraphs, one at each long pause.
// Owned by the thread that writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "timed_word.h"

class TextWriter {
 public:
  explicit TextWriter(Millis long_pause) : long_pause_(long_pause) {}

  // The words of the next transcript line; a line with none writes nothing.
  void append_line(std::string& out, const std::vector<TimedWord>& words);

 private:
  Millis long_pause_;
  std::optional<Millis> last_end_;
};
