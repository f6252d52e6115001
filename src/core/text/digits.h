// Decimal and hexadecimal digits, for the readers and writers of numbers and
// escapes. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Appends value in lower-case hexadecimal, padded with zeros to min_digits.
void append_hex(std::string& out, uint32_t value, size_t min_digits = 1);

// Whether a decimal number that from_chars found out of range for a double
// is too large for one rather than too small: mantissa is its digits with at
// most one '.', exponent its power of ten (saturated far beyond any text's
// length). From_chars says only that it is out of range; the place of the
// first significant digit tells the two apart.
bool out_of_range_is_overflow(std::string_view mantissa, int64_t exponent);
