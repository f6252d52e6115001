#include "transcript_line.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "text/utf8.h"

namespace {

using Json = nlohmann::json;

// Far beyond any recording, and far from int64_t's limit.
constexpr double kMaxSeconds = 1e12;

RunError bad(std::string what) { return RunError(std::move(what)); }

// A line feed or tab inside a word would end a cue's text line early, or a
// cue altogether (an empty line): every control character reads as a space.
std::string caption_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters are 0x80 or more, so none is changed. Without the cast,
    // a signed char would make them negative and they would pass for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return std::string(trim_white_space(out));
}

// Seconds as whole milliseconds, rounded to the nearest; negative times as 0.
Millis to_millis(double seconds) {
  // Written as a negation so that NaN gives 0 too.
  if (!(seconds > 0)) return 0;
  // The limit is applied before the multiplication, which keeps llround's result in range. As an
  // example, 1.2346 gives 1235.
  return static_cast<Millis>(std::llround(std::min(seconds, kMaxSeconds) * 1000.0));
}

std::optional<Millis> time_of(const Json& value) {
  if (value.is_number()) return to_millis(value.get<double>());
  return std::nullopt;
}

}  // namespace

Result<TranscriptLine> parse_transcript_line(std::string_view line, Millis previous_end) {
  const Json json = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return fail(bad("not JSON"));
  if (!json.is_object()) return fail(bad("not a ready or transcript line"));
  TranscriptLine out;
  if (json.size() == 1 && json.contains("ready")) {
    if (json["ready"] != true) return fail(bad("not a ready or transcript line"));
    out.ready = true;
    return out;
  }
  const auto end = json.find("end");
  const auto words = json.find("words");
  if (end == json.end() || words == json.end() || !(end->is_number() || end->is_null()) ||
      !words->is_array()) {
    return fail(bad("not a ready or transcript line"));
  }
  out.end = time_of(*end);
  out.words.reserve(words->size());
  size_t index = 0;
  for (const Json& word : *words) {
    ++index;
    const auto text = word.is_object() ? word.find("text") : word.end();
    const auto start = word.is_object() ? word.find("start") : word.end();
    const auto stop = word.is_object() ? word.find("end") : word.end();
    if (!word.is_object() || text == word.end() || !text->is_string() || start == word.end() ||
        !(start->is_number() || start->is_null()) || stop == word.end() ||
        !(stop->is_number() || stop->is_null())) {
      return fail(bad("word " + std::to_string(index) + " is not a word with text, start and end"));
    }
    TimedWord timed{caption_text(text->get_ref<const std::string&>()), 0, 0};
    timed.start = time_of(*start).value_or(previous_end);
    // With previous_end at 5000, a null start and end give 5000 to 5000; a start of 6.0 with an
    // end of 5.5 gives 6000 to 6000.
    timed.end = std::max(timed.start, time_of(*stop).value_or(timed.start));
    // Moves on even for a word whose text is empty, which is dropped just below.
    previous_end = timed.end;
    if (!timed.text.empty()) out.words.push_back(std::move(timed));
  }
  return out;
}
