#include "vtt_writer.h"

#include "time_text.h"

namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

void append_vtt_header(std::string& out) { out += "WEBVTT\n\n"; }

void append_vtt_cue(std::string& out, const Cue& cue, bool word_times) {
  append_cue_times(out, cue, '.');
  // A timestamp inside a cue must be later than the one before and than the
  // cue's start, and earlier than its end.
  Millis last_time = cue.start;
  append_cue_lines(out, cue, [&](size_t word) {
    const TimedWord& timed = cue.words[word];
    if (word_times && word > 0 && timed.start > last_time && timed.start < cue.end) {
      out += '<';
      append_time(out, timed.start, '.');
      out += '>';
      last_time = timed.start;
    }
    append_escaped(out, timed.text);
  });
  out += '\n';
}
