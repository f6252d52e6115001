#include "number_readers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "text/digits.h"

namespace {

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  return std::ranges::equal(text, lower_word, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

Result<double> parse_float(std::string_view text) {
  if (text.empty()) return fail(RunError("cannot parse float from empty string"));
  const RunError invalid("invalid float literal");

  std::string_view rest = text;
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(rest, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }

  // from_chars takes more than this grammar allows (hexadecimal words,
  // "nan(...)"), so the text is checked here and only then converted.
  size_t i = 0;
  const size_t integer_start = i;
  while (i < rest.size() && is_digit(rest[i])) ++i;
  const std::string_view integer = rest.substr(integer_start, i - integer_start);
  std::string_view fraction;
  if (i < rest.size() && rest[i] == '.') {
    const size_t fraction_start = ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
    fraction = rest.substr(fraction_start, i - fraction_start);
  }
  if (integer.empty() && fraction.empty()) return fail(invalid);
  const std::string_view mantissa = rest.substr(0, i);
  int64_t exponent = 0;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
      exponent_negative = rest[i] == '-';
      ++i;
    }
    const size_t exponent_start = i;
    while (i < rest.size() && is_digit(rest[i])) {
      exponent = std::min<int64_t>(exponent * 10 + (rest[i] - '0'), int64_t{1} << 40);
      ++i;
    }
    if (i == exponent_start) return fail(invalid);
    if (exponent_negative) exponent = -exponent;
  }
  if (i != rest.size()) return fail(invalid);

  double magnitude = 0.0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
  if (error == std::errc::result_out_of_range) {
    magnitude = out_of_range_is_overflow(mantissa, exponent)
                    ? std::numeric_limits<double>::infinity()
                    : 0.0;
  } else if (error != std::errc() || end != rest.data() + rest.size()) {
    return fail(invalid);
  }
  return negative ? -magnitude : magnitude;
}

Result<uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return fail(RunError("cannot parse integer from empty string"));
  const RunError invalid_digit("invalid digit found in string");
  if (text == "+" || text == "-") return fail(invalid_digit);
  if (text.front() == '+') text.remove_prefix(1);

  // The first character that fails decides which error is reported, so the
  // digits are taken one at a time rather than with from_chars.
  uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return fail(invalid_digit);
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return fail(RunError("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}
