#include "text/digits.h"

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
