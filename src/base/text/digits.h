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
