/*
 * Pins down the exact text the JSON writer produces, since the expected strings are compared byte
 * for byte. Tables cover number and string forms, a random run checks that doubles survive writing
 * and reading, and the last test builds a nested value through chained set and push calls to check
 * key order and spacing.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

std::string number_text(double value) {
  std::string out;
  append_json_number(out, value);
  return out;
}

struct NumberCase {
  double value;
  const char* text;
};

// Whole numbers keep a ".0". Plain notation runs from 0.00001 up to just below 1e16, and beyond
// either end the exponent form takes over, with an explicit plus sign for large values. JSON has
// no NaN or infinity, so these become null.
const NumberCase kNumberCases[] = {
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {0.1, "0.1"},
    {30.0, "30.0"},
    {3.0, "3.0"},
    {1200.0, "1200.0"},
    {12.34, "12.34"},
    {-12.34, "-12.34"},
    {0.00042, "0.00042"},
    {0.00001, "0.00001"},
    {0.000001, "1e-6"},
    {2.5e-6, "2.5e-6"},
    {1e-7, "1e-7"},
    {9999999999999998.0, "9999999999999998.0"},
    {1e16, "1e+16"},
    {1.234e20, "1.234e+20"},
    {-1.234e20, "-1.234e+20"},
    {10.319999992847443, "10.319999992847443"},
    {20.319999992847443, "20.319999992847443"},
    {5e-324, "5e-324"},
    {1.7976931348623157e308, "1.7976931348623157e+308"},
    {std::numeric_limits<double>::quiet_NaN(), "null"},
    {std::numeric_limits<double>::infinity(), "null"},
    {-std::numeric_limits<double>::infinity(), "null"},
};

TEST(JsonNumber, Format) {
  for (const NumberCase& c : kNumberCases) {
    EXPECT_EQ(number_text(c.value), c.text) << "expected " << c.text;
  }
}

// Equality with JsonValue(nullptr) shows that the value itself becomes null, not merely its text.
TEST(JsonNumber, NonFiniteIsStoredAsNull) {
  EXPECT_EQ(JsonValue(std::numeric_limits<double>::quiet_NaN()), JsonValue(nullptr));
  EXPECT_EQ(JsonValue(std::numeric_limits<double>::infinity()).text(), "null");
}

TEST(JsonNumber, RandomBitPatternsReadBackExactly) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  int checked = 0;
  while (checked < 300000) {
    // Random bits rather than random values reach tiny, huge, subnormal and negative numbers
    // alike.
    const double value = std::bit_cast<double>(random());
    // NaN and infinity are written as null and cannot be read back, so they are passed over
    // without being counted.
    if (!std::isfinite(value)) continue;
    ++checked;
    const std::string text = number_text(value);
    double back = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(result.ec, std::errc()) << text;
    ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
    // Comparing bits also catches a lost minus sign, because -0.0 == 0.0 holds.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(value)) << text;
  }
}

struct StringCase {
  const char* name;
  std::string text;
  std::string json;
};

// The NUL row gives its length, as a string built from the bare literal would end at the first
// NUL.
const StringCase kStringCases[] = {
    {"plain", "hello", R"("hello")"},
    {"quote", "say \"hi\"", R"("say \"hi\"")"},
    {"backslash", "a\\b", R"("a\\b")"},
    {"short forms", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
    {"escape character", "\x1b", R"("\u001b")"},
    {"NUL and unit separator", std::string("\0\x1f", 2), R"("\u0000\u001f")"},
    {"solidus and DEL stay", "a/b\x7f", "\"a/b\x7f\""},
    {"non-Latin word stays raw", "\u043f\u0440\u0438\u0432\u0435\u0442 \u4e16\u754c",
     "\"\u043f\u0440\u0438\u0432\u0435\u0442 \u4e16\u754c\""},
};

TEST(JsonString, Escapes) {
  for (const StringCase& c : kStringCases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json) << c.name;
  }
}

TEST(JsonValue, CompactTextWithKeysInByteOrder) {
  JsonValue object = JsonValue::object();
  object.set("words", JsonValue::array().push(true).push(nullptr).push("x").push(1.5))
      .set("end", 2.0)
      .set("\xc3\xa9", false)
      .set("e", JsonValue::object())
      .set("end", 3.0)
      .set("Z", JsonValue::array());
  // Setting "end" again replaces 2.0 with 3.0 without adding a second key. Upper case sorts before
  // lower case, "e" before the longer "end", and the byte 0xc3 after the ASCII letters.
  EXPECT_EQ(object.text(), R"({"Z":[],"e":{},"end":3.0,"words":[true,null,"x",1.5],)"
                           "\"\xc3\xa9\":false}");
}

}  // namespace
