/*
 * Converts option text to numbers, or to an error whose wording depends on how the text fails. The
 * float reader strips a sign, tries the special words, then scans for a decimal number; the
 * integer reader builds its value digit by digit.
 */
#include "number_readers.h"

#include <algorithm>
#include <limits>

#include "text/decimal.h"
#include "text/digits.h"

namespace {

// Only text is folded, and only A to Z, so lower_word must already be in lower case.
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
  // "nan(...)"), so the text is scanned first.
  const DecimalNumber number = scan_decimal(rest, DecimalGrammar::kCommandLine);
  // The scan must cover all of rest, or trailing characters would be dropped silently. A lone sign
  // leaves rest empty and fails here too.
  if (number.length == 0 || number.length != rest.size()) return fail(invalid);
  const double magnitude = decimal_value(rest, number);
  return negative ? -magnitude : magnitude;
}

Result<uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return fail(RunError("cannot parse integer from empty string"));
  const RunError invalid_digit("invalid digit found in string");
  // Without this check a lone + would leave no digits to read and return 0.
  if (text == "+" || text == "-") return fail(invalid_digit);
  if (text.front() == '+') text.remove_prefix(1);

  // The first character that fails decides which error is reported, so the
  // digits are taken one at a time rather than with from_chars.
  uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return fail(invalid_digit);
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before it can happen: for the digit 6 the limit is 1844674407370955160,
    // so 1844674407370955161 is refused, as 18446744073709551616 is one above the maximum.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return fail(RunError("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}
