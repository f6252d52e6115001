#include "srt_writer.h"

#include "time_text.h"

namespace {

// SubRip has no escapes, and its readers take "<...>" as markup (ffmpeg drops
// a tag it does not know, "<unk>" among them): the angle brackets are written
// as the single angle quotation marks, which no reader takes for markup.
void append_unmarked(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '<') {
      out += "\u2039";
    } else if (c == '>') {
      out += "\u203a";
    } else {
      out += c;
    }
  }
}

}  // namespace

void SrtWriter::append_cue(std::string& out, const Cue& cue) {
  out += std::to_string(++number_);
  out += '\n';
  append_cue_times(out, cue, ',');
  append_cue_lines(out, cue, [&](size_t word) { append_unmarked(out, cue.words[word].text); });
  out += '\n';
}
