#include "time_text.h"

#include <charconv>

namespace {

void append_padded(std::string& out, Millis value, int digits) {
  // Room for any int64_t, at most 20 characters with its sign, so to_chars cannot run out.
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  for (auto width = result.ptr - text; width < digits; ++width) out += '0';
  out.append(text, result.ptr);
}

}  // namespace

void append_time(std::string& out, Millis time, char separator) {
  append_padded(out, time / 3'600'000, 2);
  out += ':';
  append_padded(out, time / 60'000 % 60, 2);
  out += ':';
  append_padded(out, time / 1000 % 60, 2);
  out += separator;
  append_padded(out, time % 1000, 3);
}

void append_cue_times(std::string& out, const Cue& cue, char separator) {
  append_time(out, cue.start, separator);
  out += " --> ";
  append_time(out, cue.end, separator);
  out += '\n';
}
