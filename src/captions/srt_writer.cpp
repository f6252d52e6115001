#include "srt_writer.h"

#include "time_text.h"

void append_cue_lines(std::string& out, const Cue& cue) {
  size_t word = 0;
  for (const size_t size : cue.line_sizes) {
    for (size_t i = 0; i < size; ++i, ++word) {
      if (i > 0) out += ' ';
      out += cue.words[word].text;
    }
    out += '\n';
  }
}

void SrtWriter::append_cue(std::string& out, const Cue& cue) {
  out += std::to_string(++number_);
  out += '\n';
  append_time(out, cue.start, ',');
  out += " --> ";
  append_time(out, cue.end, ',');
  out += '\n';
  append_cue_lines(out, cue);
  out += '\n';
}
