/*
 * Joins words and separates paragraphs, keeping last_end_ across calls so that pauses between
 * lines count.
 */
#include "text_writer.h"

#include <algorithm>

void TextWriter::append_line(std::string& out, const std::vector<TimedWord>& words) {
  bool line_open = false;
  for (const TimedWord& word : words) {
    if (last_end_ && word.start - *last_end_ >= long_pause_) {
      if (line_open) out += '\n';
      out += '\n';
      line_open = false;
    }
    if (line_open) out += ' ';
    out += word.text;
    line_open = true;
    // The latest end so far, since a word may end before an earlier one.
    last_end_ = last_end_ ? std::max(*last_end_, word.end) : word.end;
  }
  if (line_open) out += '\n';
}
