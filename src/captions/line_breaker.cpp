#include "line_breaker.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "text/utf8.h"

namespace {

// The code point at the end of non-empty text, and text without it.
char32_t last_code_point(std::string_view* text) {
  const size_t start = last_code_point_start(*text);
  size_t length = 0;
  const char32_t c = decode_code_point(text->substr(start), &length);
  *text = text->substr(0, start);
  return c;
}

bool closes_quote(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U')':
    case U']':
    case U'}':
    case U'»':
    case U'’':
    case U'”':
    case U'」':
    case U'』':
    case U'）':
    case U'】':
      return true;
    default:
      return false;
  }
}

bool is_sentence_end(char32_t c) {
  switch (c) {
    case U'.':
    case U'!':
    case U'?':
    case U'…':
    case U'。':
    case U'！':
    case U'？':
    case U'‼':
    case U'⁇':
    case U'⁈':
    case U'⁉':
      return true;
    default:
      return false;
  }
}

bool is_pause_mark(char32_t c) {
  switch (c) {
    case U',':
    case U';':
    case U':':
    case U'、':
    case U'，':
    case U'；':
    case U'：':
    case U'—':
    case U'–':
      return true;
    default:
      return is_sentence_end(c);
  }
}

char32_t last_mark(std::string_view text) {
  char32_t c = 0;
  do {
    if (text.empty()) return 0;
    c = last_code_point(&text);
  } while (closes_quote(c));
  return c;
}

}  // namespace

LineFill LineFill::with(size_t length, size_t max_chars) const {
  if (lines > 0 && width + 1 + length <= max_chars) return {lines, width + 1 + length};
  // An over-long word fills its line: nothing joins it.
  return {lines + 1, length > max_chars ? max_chars + 1 : length};
}

bool ends_sentence(std::string_view text) { return is_sentence_end(last_mark(text)); }

bool ends_with_punctuation(std::string_view text) { return is_pause_mark(last_mark(text)); }

std::vector<size_t> break_lines(std::span<const size_t> lengths,
                                const std::vector<bool>& after_punctuation, size_t max_chars,
                                size_t lines) {
  const size_t n = lengths.size();
  if (lines <= 1) return {n};
  // width(i, j): the words i..j-1 on one line; whether they may share it.
  std::vector<size_t> prefix(n + 1, 0);
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + lengths[i];
  const auto width = [&](size_t i, size_t j) { return prefix[j] - prefix[i] + (j - i - 1); };
  const auto allowed = [&](size_t i, size_t j) { return j - i == 1 || width(i, j) <= max_chars; };

  // The best split of the first j words into k lines: first the fewest
  // breaks that do not follow punctuation, then the least sum of squared
  // widths, which makes the lines most even.
  using Cost = std::pair<size_t, uint64_t>;
  constexpr Cost kNone{std::numeric_limits<size_t>::max(), 0};
  std::vector<std::vector<Cost>> best(lines + 1, std::vector<Cost>(n + 1, kNone));
  std::vector<std::vector<size_t>> from(lines + 1, std::vector<size_t>(n + 1, 0));
  best[0][0] = {0, 0};
  for (size_t k = 1; k <= lines; ++k) {
    for (size_t j = k; j <= n; ++j) {
      for (size_t i = j; i-- > k - 1;) {
        if (!allowed(i, j)) break;
        if (best[k - 1][i] == kNone) continue;
        const uint64_t w = width(i, j);
        const bool loose_break = i > 0 && !after_punctuation[i - 1];
        const Cost cost{best[k - 1][i].first + loose_break, best[k - 1][i].second + w * w};
        // On a tie the shorter first line: a cue reads best bottom-heavy.
        if (cost <= best[k][j]) {
          best[k][j] = cost;
          from[k][j] = i;
        }
      }
    }
  }
  std::vector<size_t> sizes(lines);
  for (size_t k = lines, j = n; k > 0; --k) {
    sizes[k - 1] = j - from[k][j];
    j = from[k][j];
  }
  return sizes;
}
