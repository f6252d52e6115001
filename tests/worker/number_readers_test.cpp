/*
 * Checks which texts the float and unsigned readers accept, the value each gives and the exact
 * wording of each refusal. Both tests walk a table in which a row's error pointer picks the
 * branch: set, the text must be refused with that message; null, the parsed value must match.
 */
#include "number_readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Rows that expect an error carry 0 as a filler value, which the test does not look at.
struct FloatCase {
  const char* text;
  double value;  // NaN for a not-a-number result
  const char* error = nullptr;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kInvalid = "invalid float literal";

// Going out of range is not an error: 1e400 gives infinity and -1e-400 gives negative zero. The
// exponent may have more digits than an integer type holds, so 1e0000000000000000000000005 is
// still 1e5, and a zero mantissa stays zero however large the exponent. Spaces, hexadecimal, digit
// separators and decimal commas are refused.
const FloatCase kFloatCases[] = {
    {"5", 5.0},
    {"5.", 5.0},
    {".5", 0.5},
    {"0.25", 0.25},
    {"1.e2", 100.0},
    {"-0", -0.0},
    {"+2.5E-1", 0.25},
    {"1e0000000000000000000000005", 1e5},
    {"0.1", 0.1},
    {"2.2250738585072011e-308", 2.2250738585072011e-308},
    {"4.9e-324", 4.9e-324},
    {"123456789012345678901234567890", 123456789012345678901234567890.0},
    {"1e400", kInf},
    {"-1e400", -kInf},
    {"1000e99999999999999999999999", kInf},
    {"0.0000000001e-400", 0.0},
    {"1e-400", 0.0},
    {"-1e-400", -0.0},
    {"0e99999999999999999999", 0.0},
    {"inf", kInf},
    {"-INF", -kInf},
    {"+Infinity", kInf},
    {"NaN", kNaN},
    {"-nan", kNaN},
    {"", 0, "cannot parse float from empty string"},
    {".", 0, kInvalid},
    {"+", 0, kInvalid},
    {"-", 0, kInvalid},
    {"++1", 0, kInvalid},
    {" 1", 0, kInvalid},
    {"1 ", 0, kInvalid},
    {"0x10", 0, kInvalid},
    {"1_000", 0, kInvalid},
    {"1,5", 0, kInvalid},
    {"e5", 0, kInvalid},
    {"1e", 0, kInvalid},
    {"1e+", 0, kInvalid},
    {"1.5.2", 0, kInvalid},
    {"1e5.5", 0, kInvalid},
    {"infinit", 0, kInvalid},
    {"infinityy", 0, kInvalid},
    {"nan(1)", 0, kInvalid},
    {"in", 0, kInvalid},
};

TEST(ParseFloat, Cases) {
  for (const FloatCase& c : kFloatCases) {
    const auto result = parse_float(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(result.has_value()) << '"' << c.text << '"';
      EXPECT_EQ(result.error().text(), c.error) << '"' << c.text << '"';
    } else if (std::isnan(c.value)) {
      ASSERT_TRUE(result.has_value()) << c.text;
      // NaN is unequal even to itself, so it needs a branch of its own. Its sign is left
      // unchecked.
      EXPECT_TRUE(std::isnan(*result)) << c.text;
    } else {
      ASSERT_TRUE(result.has_value()) << c.text;
      EXPECT_EQ(*result, c.value) << c.text;
      // The comparison above takes -0.0 and 0.0 as equal, so the sign is checked separately.
      EXPECT_EQ(std::signbit(*result), std::signbit(c.value)) << c.text;
    }
  }
}

struct UnsignedCase {
  const char* text;
  uint64_t value;
  const char* error = nullptr;
};

constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";

// The largest 64-bit value is accepted and one more is refused. Leading zeros do not count towards
// overflow. In 99999999999999999999x the twentieth digit already overflows, so the x is never
// reached, whereas in 1x99999999999999999999 the x comes first.
const UnsignedCase kUnsignedCases[] = {
    {"0", 0},
    {"+4", 4},
    {"007", 7},
    {"18446744073709551615", 18446744073709551615u},
    {"00000000000000000000018446744073709551615", 18446744073709551615u},
    {"", 0, "cannot parse integer from empty string"},
    {"+", 0, kDigit},
    {"-", 0, kDigit},
    {"-1", 0, kDigit},
    {"++4", 0, kDigit},
    {"4x", 0, kDigit},
    {" 4", 0, kDigit},
    {"18446744073709551616", 0, kTooLarge},
    {"99999999999999999999", 0, kTooLarge},
    // The first failing character decides.
    {"99999999999999999999x", 0, kTooLarge},
    {"1x99999999999999999999", 0, kDigit},
};

TEST(ParseUnsigned, Cases) {
  for (const UnsignedCase& c : kUnsignedCases) {
    const auto result = parse_unsigned(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(result.has_value()) << '"' << c.text << '"';
      EXPECT_EQ(result.error().text(), c.error) << '"' << c.text << '"';
    } else {
      // Stops the test here on a refusal, since the next line reads the value.
      ASSERT_TRUE(result.has_value()) << c.text;
      EXPECT_EQ(*result, c.value) << c.text;
    }
  }
}

}  // namespace
