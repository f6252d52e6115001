#include "asr/words.h"

#include <algorithm>
#include <string_view>

#include "text/utf8.h"

namespace {

// Seconds after a token's start given to the last token, which has nothing
// after it to end at.
constexpr double kLastTokenSeconds = 0.1;

}  // namespace

std::vector<Word> words_from_result(const std::optional<EngineResult>& result,
                                    double window_start) {
  std::vector<Word> words;
  if (!result || !result->timestamps) return words;
  const std::vector<std::string>& tokens = result->tokens;
  const std::vector<float>& timestamps = *result->timestamps;
  const std::vector<float>* durations = result->durations ? &*result->durations : nullptr;

  const size_t count = std::min(tokens.size(), timestamps.size());
  for (size_t i = 0; i < count; ++i) {
    const double start = static_cast<double>(timestamps[i]) + window_start;
    double end;
    if (durations != nullptr && i < durations->size()) {
      end = static_cast<double>((*durations)[i]) + start;
    } else if (i + 1 < timestamps.size()) {
      // Also a timestamp past the used tokens: it still marks where this one ends.
      end = static_cast<double>(timestamps[i + 1]) + window_start;
    } else {
      end = start + kLastTokenSeconds;
    }

    const std::string& token = tokens[i];
    const std::string_view trimmed = trim_leading_white_space(token);
    if (trimmed.empty()) continue;
    // Only an ASCII space marks a word boundary; other white space joins.
    const bool opens = token.front() == ' ' || words.empty();
    if (opens) {
      words.push_back(Word{std::string(trimmed), start, end});
    } else {
      words.back().text.append(trimmed);
      words.back().end = end;
    }
  }
  return words;
}
