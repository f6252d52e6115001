// The one scanner of decimal numbers, for the command line's float values
// and for the numbers of the engine's JSON, and the one decision of what an
// out-of-range number becomes. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Which texts are numbers: kJson's -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?,
// or kCommandLine's unsigned [0-9]*(\.[0-9]*)?([eE][+-]?[0-9]+)? with at
// least one digit before the exponent (the caller takes a sign first).
enum class DecimalGrammar { kJson, kCommandLine };

struct DecimalNumber {
  size_t length = 0;          // characters of the number; 0 when none is there
  bool negative = false;      // a leading '-' (kJson only)
  std::string_view mantissa;  // its digits, with at most one '.'
  int64_t exponent = 0;       // its power of ten, saturated far beyond any text's length
};

// The number at the start of text, read as far as the grammar goes, as a
// JSON library or strtod reads it; a length of 0 when it breaks off before
// it is one (a sign or an 'e' with no digits after it, "1." in kJson).
[[nodiscard]] DecimalNumber scan_decimal(std::string_view text, DecimalGrammar grammar);

// The nearest double to a scanned number of length > 0, with its sign:
// infinite when too large for a double, zero when too small for one.
[[nodiscard]] double decimal_value(std::string_view text, const DecimalNumber& number);
