#include "text/decimal.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "text/digits.h"

namespace {

// An exponent this large outweighs the digits of any text there can be.
constexpr int64_t kFarExponent = int64_t{1} << 48;

// Whether a number that from_chars found out of range for a double is too
// large for one rather than too small: from_chars says only that it is out
// of range; the place of the first significant digit tells the two apart.
bool out_of_range_is_overflow(std::string_view mantissa, int64_t exponent) {
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  // The value is 0.d... times ten to the power of this.
  const int64_t order = first < point ? static_cast<int64_t>(point - first)
                                      : -static_cast<int64_t>(first - point - 1);
  return order + exponent >= 1;
}

}  // namespace

DecimalNumber scan_decimal(std::string_view text, DecimalGrammar grammar) {
  const bool json = grammar == DecimalGrammar::kJson;
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i - from;
  };
  DecimalNumber number;
  if (json && i < text.size() && text[i] == '-') {
    number.negative = true;
    ++i;
  }
  const size_t mantissa_start = i;
  size_t integer_digits = 0;
  if (json && i < text.size() && text[i] == '0') {
    ++i;
    integer_digits = 1;
  } else {
    integer_digits = digits();
    if (json && integer_digits == 0) return {};
  }
  size_t fraction_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction_digits = digits();
    if (json && fraction_digits == 0) return {};
  }
  if (integer_digits + fraction_digits == 0) return {};
  number.mantissa = text.substr(mantissa_start, i - mantissa_start);
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exponent_negative = text[i] == '-';
      ++i;
    }
    if (i == text.size() || !is_digit(text[i])) return {};
    for (; i < text.size() && is_digit(text[i]); ++i) {
      number.exponent = std::min(number.exponent * 10 + (text[i] - '0'), kFarExponent);
    }
    if (exponent_negative) number.exponent = -number.exponent;
  }
  number.length = i;
  return number;
}

double decimal_value(std::string_view text, const DecimalNumber& number) {
  const char* first = text.data() + (number.negative ? 1 : 0);
  double magnitude = 0.0;
  if (std::from_chars(first, text.data() + number.length, magnitude).ec ==
      std::errc::result_out_of_range) {
    magnitude = out_of_range_is_overflow(number.mantissa, number.exponent)
                    ? std::numeric_limits<double>::infinity()
                    : 0.0;
  }
  return number.negative ? -magnitude : magnitude;
}
