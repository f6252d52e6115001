/*
 * Turns text into a quoted, printable form in one pass. The input is first made valid UTF-8, then
 * each code point gets a short escape, a hex escape or a verbatim copy, the last two chosen by
 * lookup in a sorted range table whose shape is checked at compile time.
 */
#include "debug_quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "escape_table.h"
#include "text/digits.h"
#include "text/utf8.h"

namespace {

using escape_table::kEscaped;

// The binary search below relies on this.
constexpr bool sorted_apart() {
  for (size_t i = 0; i < std::size(kEscaped); ++i) {
    if (kEscaped[i].first > kEscaped[i].last) return false;
    // The + 1 also rejects ranges that touch: after one ending at 5, the next may start at 7 but
    // not at 6.
    if (i > 0 && kEscaped[i - 1].last + 1 >= kEscaped[i].first) return false;
  }
  return true;
}
static_assert(sorted_apart());

bool is_escaped(char32_t c) {
  // Finds the first range that does not end before c; later ranges start higher still, so only
  // this one can hold c.
  const auto* it = std::ranges::lower_bound(kEscaped, c, {}, &escape_table::Range::last);
  return it != std::end(kEscaped) && it->first <= c;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out = "\"";
  for (size_t i = 0; i < valid.size();) {
    size_t length;
    const char32_t c = decode_code_point(std::string_view(valid).substr(i), &length);
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_escaped(c)) {
          out += "\\u{";
          append_hex(out, static_cast<uint32_t>(c));
          out += '}';
        } else {
          // i and length count bytes, so a multi-byte character is copied whole.
          out.append(valid, i, length);
        }
    }
    i += length;
  }
  out += '"';
  return out;
}
