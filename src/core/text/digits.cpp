#include "text/digits.h"

#include <algorithm>

void append_hex(std::string& out, uint32_t value, size_t min_digits) {
  char digits[8];
  size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  for (; min_digits > n; --min_digits) out += '0';
  while (n > 0) out += digits[--n];
}

bool out_of_range_is_overflow(std::string_view mantissa, int64_t exponent) {
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  // The value is 0.d... times ten to the power of this.
  const int64_t order = first < point ? static_cast<int64_t>(point - first)
                                      : -static_cast<int64_t>(first - point - 1);
  return order + exponent >= 1;
}
