#include "text/utf8.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at the start of s, or 0 when it is invalid;
// for an invalid one, *subpart is how many bytes form its maximal subpart.
size_t valid_sequence_length(std::string_view s, size_t* subpart) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  *subpart = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return 0;
    const auto b = static_cast<uint8_t>(s[i]);
    const uint8_t low = i == 1 ? lo : 0x80;
    const uint8_t high = i == 1 ? hi : 0xBF;
    if (b < low || b > high) return 0;
    *subpart = i + 1;
  }
  return need;
}

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_continuation_byte(char byte) { return (static_cast<uint8_t>(byte) & 0xC0) == 0x80; }

size_t announced_length(char lead) {
  const auto b = static_cast<uint8_t>(lead);
  if (b >= 0xF8) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 1;
}

size_t code_points(std::string_view text) {
  size_t count = 0;
  for (const char c : text) count += !is_continuation_byte(c);
  return count;
}

size_t last_code_point_start(std::string_view text) {
  size_t start = text.size() - 1;
  while (start > 0 && is_continuation_byte(text[start])) --start;
  return start;
}

char32_t decode_code_point(std::string_view s, size_t* length) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    *length = 1;
    return b0;
  }
  size_t n = std::min(announced_length(s[0]), s.size());
  char32_t cp = b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<uint8_t>(s[i]) & 0x3F);
  *length = n;
  return cp;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t subpart;
    const size_t n = valid_sequence_length(bytes.substr(i), &subpart);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += subpart;
    }
  }
  return out;
}

std::string_view trim_leading_white_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n;
    if (!is_white_space(decode_code_point(text.substr(i), &n))) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_leading_white_space(text);
  size_t end = text.size();
  while (end > 0) {
    const size_t start = last_code_point_start(text.substr(0, end));
    size_t n;
    if (!is_white_space(decode_code_point(text.substr(start, end - start), &n))) break;
    end = start;
  }
  return text.substr(0, end);
}
