// Readers of the numeric option values, with the exact grammar and error
// texts of the command line. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "run_error.h"

// An optional sign, then a decimal number (digits with an optional point,
// at least one digit, an optional exponent) or inf, infinity, nan in any
// letter case. The nearest double; too large a value becomes infinite.
[[nodiscard]] Result<double> parse_float(std::string_view text);

// An optional "+", then ASCII digits only (leading zeros allowed).
[[nodiscard]] Result<uint64_t> parse_unsigned(std::string_view text);
