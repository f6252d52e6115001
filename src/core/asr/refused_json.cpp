#include "asr/refused_json.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "text/decimal.h"
#include "text/digits.h"

namespace {

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of the escape \uXXXX at text[at], if one is there.
std::optional<char32_t> escaped_unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(digit);
  }
  return unit;
}

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> rewrite_refused_json(std::string_view text) {
  std::optional<std::string> out;
  size_t kept = 0;  // text[0, kept) has gone to *out
  const auto replace = [&](size_t from, size_t to, std::string_view with) {
    if (!out) out.emplace();
    out->append(text.substr(kept, from - kept));
    out->append(with);
    kept = to;
  };
  // On JSON this walks the strings and numbers as the library does; a text on
  // which the two walks would part is one the library refuses at that point.
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        ++i;
      } else if (c != '\\') {
        ++i;
      } else if (const std::optional<char32_t> unit = escaped_unit(text, i)) {
        if (is_high_surrogate(*unit)) {
          const std::optional<char32_t> next = escaped_unit(text, i + 6);
          if (next && is_low_surrogate(*next)) {
            i += 12;
            continue;
          }
          replace(i, i + 6, "\\ufffd");
        } else if (is_low_surrogate(*unit)) {
          replace(i, i + 6, "\\ufffd");
        }
        i += 6;
      } else {
        i += 2;  // another escape, or a broken one the library refuses
      }
    } else if (c == '"') {
      in_string = true;
      ++i;
    } else if (c == '-' || is_digit(c)) {
      const std::string_view rest = text.substr(i);
      const DecimalNumber number = scan_decimal(rest, DecimalGrammar::kJson);
      if (number.length > 0 && std::isinf(decimal_value(rest, number))) {
        replace(i, i + number.length, number.negative ? "-1e308" : "1e308");
      }
      i += std::max<size_t>(number.length, 1);
    } else {
      ++i;
    }
  }
  if (out) out->append(text.substr(kept));
  return out;
}
