#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

std::string fffd(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kFffd;
  return out;
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"valid text unchanged", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"a lone continuation byte", "a\x80z", "a" + fffd(1) + "z"},
      {"two continuation bytes: two replacements", "\x80\xBF", fffd(2)},
      {"a lead byte that never starts a sequence", "\xFF\xC0\xC1\xF5", fffd(4)},
      {"a three-byte sequence cut short by the end", "a\xE4\xB8", "a" + fffd(1)},
      {"a four-byte sequence cut short before ASCII", "\xF0\x9F\x98z", fffd(1) + "z"},
      {"overlong two-byte form of '/'", "\xC0\xAF", fffd(2)},
      {"overlong three-byte form", "\xE0\x80\xAF", fffd(3)},
      {"overlong four-byte form", "\xF0\x80\x80\xAF", fffd(4)},
      {"a surrogate, U+D800", "\xED\xA0\x80", fffd(3)},
      {"the last surrogate, U+DFFF", "\xED\xBF\xBF", fffd(3)},
      {"the last code point, U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd(4)},
      {"a NUL byte is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.name;
}

TEST(DecodeCodePoint, GivesTheCodePointAndItsLength) {
  struct Case {
    std::string_view text;
    char32_t code_point;
    size_t length;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC2\xA0x", 0xA0, 2},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
  };
  for (const Case& c : cases) {
    size_t length = 0;
    EXPECT_EQ(decode_code_point(c.text, &length), c.code_point) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
  }
}

TEST(Utf8Bytes, TellLeadsFromContinuationsAndCountCodePoints) {
  struct Byte {
    char byte;
    bool continuation;
    size_t announced;
  };
  const Byte bytes[] = {{'a', false, 1},    {'\x7F', false, 1}, {'\x80', true, 1},
                        {'\xBF', true, 1},  {'\xC2', false, 2}, {'\xDF', false, 2},
                        {'\xE0', false, 3}, {'\xEF', false, 3}, {'\xF0', false, 4},
                        {'\xF4', false, 4}, {'\xF8', false, 1}, {'\xFF', false, 1}};
  for (const Byte& b : bytes) {
    const int shown = static_cast<unsigned char>(b.byte);
    EXPECT_EQ(is_continuation_byte(b.byte), b.continuation) << shown;
    EXPECT_EQ(announced_length(b.byte), b.announced) << shown;
  }

  struct Text {
    std::string_view text;
    size_t code_points;
    size_t last_start;
  };
  const Text texts[] = {
      {"a", 1, 0},
      {"ab", 2, 1},
      {"a\xC3\xA9", 2, 1},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", 2, 3},
      {"\xF0\x9F\x98\x80z", 2, 4},
  };
  for (const Text& t : texts) {
    EXPECT_EQ(code_points(t.text), t.code_points) << t.text;
    EXPECT_EQ(last_code_point_start(t.text), t.last_start) << t.text;
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtTheEnds) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view leading_trimmed;
    std::string_view both_trimmed;
  };
  const Case cases[] = {
      {"ASCII blanks and controls", "\t\n\v\f\r x \n", "x \n", "x"},
      {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80x\xE3\x80\x80", "x\xE3\x80\x80",
       "x"},
      {"next line, line and paragraph separators", "\xC2\x85\xE2\x80\xA8x\xE2\x80\xA9",
       "x\xE2\x80\xA9", "x"},
      {"the en quad to hair space range and U+202F, U+205F",
       "\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAFx\xE2\x81\x9F", "x\xE2\x81\x9F", "x"},
      {"U+200B is not White_Space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"U+180E is not White_Space", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      {"inner white space stays", " a b\nc ", "a b\nc ", "a b\nc"},
      {"only white space", " \xC2\xA0\n", "", ""},
      {"empty", "", "", ""},
      {"a multi-byte last character that is not white space", " \xE4\xB8\xAD", "\xE4\xB8\xAD",
       "\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_leading_white_space(c.text), c.leading_trimmed) << c.name;
    EXPECT_EQ(trim_white_space(c.text), c.both_trimmed) << c.name;
  }
}

}  // namespace
