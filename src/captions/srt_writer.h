// SubRip text: numbered cues, UTF-8 without a byte order mark, lines ended
// by a line feed alone, '<' and '>' written as '‹' and '›'. Owned by the thread that writes.
#pragma once

#include <string>

#include "cue.h"

class SrtWriter {
 public:
  // The next cue, numbered from 1.
  void append_cue(std::string& out, const Cue& cue);

 private:
  size_t number_ = 0;
};
