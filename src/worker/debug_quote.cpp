#include "debug_quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "text/utf8.h"

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Characters that a debug print escapes: the controls, the separators other
// than the space, the format characters and the common combining marks, the
// private-use and unassigned areas. Sorted, so a binary search finds them.
constexpr CodePointRange kEscaped[] = {
    {0x0000, 0x001F},    {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489},
    {0x0600, 0x0605},    {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680},
    {0x180E, 0x180E},    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x206F},    {0x20D0, 0x20FF}, {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},    {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x40000, 0xDFFFF},
    {0xE0000, 0x10FFFF},
};

bool is_escaped(char32_t c) {
  const auto* it = std::ranges::lower_bound(kEscaped, c, {}, &CodePointRange::last);
  return it != std::end(kEscaped) && it->first <= c;
}

void append_hex(std::string& out, char32_t c) {
  char digits[8];
  size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[c & 0xF];
    c >>= 4;
  } while (c != 0);
  while (n > 0) out += digits[--n];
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
          append_hex(out, c);
          out += '}';
        } else {
          out.append(valid, i, length);
        }
    }
    i += length;
  }
  out += '"';
  return out;
}
