// The one decimal scanner in both grammars, and what an out-of-range number
// becomes: the texts where the two grammars part, where a number breaks off,
// and the edges of a double.
#include "text/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ScanDecimal, ReadsAsFarAsEachGrammarGoes) {
  struct Case {
    const char* text;
    size_t json_length;
    size_t command_line_length;
  };
  const Case cases[] = {
      {"0", 1, 1},  {"0123", 1, 4}, {"12.5e3,", 6, 6}, {"-2", 2, 0},
      {".5", 0, 2}, {"5.", 0, 2},   {"5.e1", 0, 4},    {".", 0, 0},
      {"1e", 0, 0}, {"1e+", 0, 0},  {"1E-07x", 5, 5},  {"", 0, 0},
      {"-", 0, 0},  {"+1", 0, 0},   {"1.5.5", 3, 3},   {"00.1", 1, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_decimal(c.text, DecimalGrammar::kJson).length, c.json_length) << c.text;
    EXPECT_EQ(scan_decimal(c.text, DecimalGrammar::kCommandLine).length, c.command_line_length)
        << c.text;
  }
}

TEST(DecimalValue, OutOfRangeIsInfiniteOnlyWhenTooLarge) {
  const std::string many_zeros = "0." + std::string(400, '0') + "1e400";
  struct Case {
    std::string text;
    double value;
  };
  const Case cases[] = {
      {"1e308", 1e308},
      {"1e309", kInf},
      {"-1e309", -kInf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.01e311", kInf},
      {"0.001e311", 1e308},
      {"1000e-310", 1e-307},
      {"0e999999999999999999999", 0.0},
      {"1e99999999999999999999", kInf},
      {"1e-99999999999999999999", 0.0},
      // The digits' place, not the exponent alone, decides: 0.0..01 x 10^400 is 10^-1.
      {many_zeros, 0.1},
  };
  for (const Case& c : cases) {
    const DecimalNumber number = scan_decimal(c.text, DecimalGrammar::kJson);
    ASSERT_EQ(number.length, c.text.size()) << c.text;
    const double value = decimal_value(c.text, number);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(std::signbit(value), std::signbit(c.value)) << c.text;
  }
}

}  // namespace
