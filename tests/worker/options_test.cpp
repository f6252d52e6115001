/*
 * Checks how the command line becomes options, and the exact message for each command line that is
 * refused. One table varies a complete set of arguments and compares either the error text or all
 * six parsed fields. A second one looks only at the unknown-provider message, where characters
 * that do not print must appear as escapes. Both go through parse_options, so the number readers'
 * messages are seen here with the option's name in front.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// The complete arguments that the cases below vary.
const std::vector<std::string> kBase = {"--model", "m", "--ffmpeg", "ff", "in.wav"};

// The extra arguments follow a complete command line that already ends in its audio file. A
// repeated option therefore overrides the one in kBase, and a bare word becomes a second
// positional argument, which is refused.
std::vector<std::string> with_base(std::vector<std::string> extra) {
  std::vector<std::string> arguments = kBase;
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

// The defaults are what kBase alone must parse to, including the start, batch size and provider it
// leaves out. A row names only the fields in which it differs.
struct Parsed {
  std::string model_dir = "m";
  std::string ffmpeg_program = "ff";
  std::string audio_file = "in.wav";
  double start_seconds = 0.0;
  uint64_t batch_size = 1;
  Provider provider = Provider::kCpu;
};

struct Case {
  const char* name;
  std::vector<std::string> arguments;
  const char* error;  // the report's text, or nullptr when parsing succeeds
  // Compared only when error is nullptr; rows that expect a refusal leave it at its defaults.
  Parsed parsed = {};
};

const Case kCases[] = {
    {"no arguments", {}, "--model is required"},
    {"no model", {"--ffmpeg", "ff", "in.wav"}, "--model is required"},
    {"no ffmpeg", {"--model", "m", "in.wav"}, "--ffmpeg is required"},
    {"no audio file", {"--model", "m", "--ffmpeg", "ff"}, "an audio file is required"},
    {"second positional", with_base({"b.wav"}), "unexpected argument b.wav"},
    {"second positional before missing options", {"a.wav", "b.wav"}, "unexpected argument b.wav"},
    {"help", {"--help"}, "unexpected argument --help"},
    {"verbose", with_base({"--verbose"}), "unexpected argument --verbose"},
    {"double hyphen", {"--"}, "unexpected argument --"},
    {"equals form", {"--model=m"}, "unexpected argument --model=m"},
    {"short option as file",
     {"--model", "m", "--ffmpeg", "ff", "-v"},
     nullptr,
     {.audio_file = "-v"}},
    {"hyphen as file", {"-", "--model", "m", "--ffmpeg", "ff"}, nullptr, {.audio_file = "-"}},
    {"empty file", {"--model", "m", "", "--ffmpeg", "ff"}, nullptr, {.audio_file = ""}},
    {"file first", {"x.wav", "--model", "m", "--ffmpeg", "ff"}, nullptr, {.audio_file = "x.wav"}},
    {"model cleared at end",
     {"--ffmpeg", "ff", "in.wav", "--model", "a", "--model"},
     "--model is required"},
    {"ffmpeg cleared at end",
     {"--model", "m", "in.wav", "--ffmpeg", "a", "--ffmpeg"},
     "--ffmpeg is required"},
    {"option name as model value",
     {"--model", "--ffmpeg", "ff", "x.wav"},
     "unexpected argument x.wav"},
    {"last model wins", with_base({"--model", "n"}), nullptr, {.model_dir = "n"}},
    {"start at end", with_base({"--start"}), "--start needs a value"},
    {"start empty", with_base({"--start", ""}), "--start: cannot parse float from empty string"},
    {"start comma", with_base({"--start", "1,5"}), "--start: invalid float literal"},
    {"start unit", with_base({"--start", "5s"}), "--start: invalid float literal"},
    {"start takes option name", with_base({"--start", "--batch"}),
     "--start: invalid float literal"},
    {"start negative", with_base({"--start", "-3"}), nullptr, {.start_seconds = -3.0}},
    {"start plus exponent", with_base({"--start", "+2.5e1"}), nullptr, {.start_seconds = 25.0}},
    {"start inf",
     with_base({"--start", "inf"}),
     nullptr,
     {.start_seconds = std::numeric_limits<double>::infinity()}},
    {"last start wins",
     with_base({"--start", "1", "--start", "2.5"}),
     nullptr,
     {.start_seconds = 2.5}},
    {"batch at end", with_base({"--batch"}), "--batch needs a value"},
    {"batch zero", with_base({"--batch", "0"}), nullptr, {.batch_size = 0}},
    {"batch plus", with_base({"--batch", "+4"}), nullptr, {.batch_size = 4}},
    {"batch leading zeros", with_base({"--batch", "007"}), nullptr, {.batch_size = 7}},
    {"batch maximum",
     with_base({"--batch", "18446744073709551615"}),
     nullptr,
     {.batch_size = 18446744073709551615u}},
    {"batch negative", with_base({"--batch", "-1"}), "--batch: invalid digit found in string"},
    {"batch too large", with_base({"--batch", "18446744073709551616"}),
     "--batch: number too large to fit in target type"},
    {"batch empty", with_base({"--batch", ""}), "--batch: cannot parse integer from empty string"},
    {"last batch wins", with_base({"--batch", "3", "--batch", "5"}), nullptr, {.batch_size = 5}},
    {"provider cuda", with_base({"--provider", "cuda"}), nullptr, {.provider = Provider::kCuda}},
    {"last provider wins", with_base({"--provider", "cuda", "--provider", "cpu"}), nullptr, {}},
    {"provider at end", with_base({"--provider"}), "unknown provider None"},
    {"provider gpu", with_base({"--provider", "gpu"}), "unknown provider Some(\"gpu\")"},
    {"provider upper case", with_base({"--provider", "CPU"}), "unknown provider Some(\"CPU\")"},
    {"provider escapes", with_base({"--provider", std::string("a\"\\\t\r\n\0b", 8)}),
     "unknown provider Some(\"a\\\"\\\\\\t\\r\\n\\0b\")"},
    {"provider non-printing", with_base({"--provider", "\x1b\x7f\u00a0\u200b"}),
     "unknown provider Some(\"\\u{1b}\\u{7f}\\u{a0}\\u{200b}\")"},
    {"provider printable non-ASCII", with_base({"--provider", "GPU\u00e9\u4e2d"}),
     "unknown provider Some(\"GPU\u00e9\u4e2d\")"},
    {"first walking error wins",
     {"--batch", "x", "--start", "y"},
     "--batch: invalid digit found in string"},
    {"walking error before missing options",
     {"--provider", "gpu"},
     "unknown provider Some(\"gpu\")"},
};

TEST(ParseOptions, Cases) {
  for (const Case& c : kCases) {
    const auto result = parse_options(c.arguments);
    if (c.error != nullptr) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().text(), c.error) << c.name;
      // There are no options to compare after a refusal.
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
    EXPECT_EQ(result->model_dir, c.parsed.model_dir) << c.name;
    EXPECT_EQ(result->ffmpeg_program, c.parsed.ffmpeg_program) << c.name;
    EXPECT_EQ(result->audio_file, c.parsed.audio_file) << c.name;
    // Exact comparison works here because the expected values are exactly representable, and
    // infinity equals itself.
    EXPECT_EQ(result->start_seconds, c.parsed.start_seconds) << c.name;
    EXPECT_EQ(result->batch_size, c.parsed.batch_size) << c.name;
    EXPECT_EQ(result->provider, c.parsed.provider) << c.name;
  }
}

// Which characters the provider message writes as \u{...}: what does not
// print or joins the character before, by category and Grapheme_Extend.
TEST(ParseOptions, ProviderEscapesWhatDoesNotPrint) {
  struct Character {
    const char* name;
    const char* utf8;
    const char* shown;
  };
  // The rows up to the byte-order mark must be escaped, and those from the space on must stay as
  // they are. General category alone does not decide: U+09BE and U+0903 are both spacing marks,
  // but only the first has Grapheme_Extend and is escaped. Likewise the plain space is kept while
  // the other space separators are not. Rows beyond U+FFFF check that four-byte UTF-8 sequences
  // are decoded as one character.
  const Character kCharacters[] = {
      {"a Hebrew accent (Mn)", "\u0591", "\\u{591}"},
      {"a combining acute accent (Mn)", "\u0301", "\\u{301}"},
      {"an enclosing mark (Me)", "\u20DD", "\\u{20dd}"},
      {"a spacing mark with Grapheme_Extend", "\u09BE", "\\u{9be}"},
      {"a halfwidth voiced mark (Lm) with Grapheme_Extend", "\uFF9E", "\\u{ff9e}"},
      {"a variation selector beyond the first planes", "\U000E0100", "\\u{e0100}"},
      {"unassigned", "\u0378", "\\u{378}"},
      {"a noncharacter", "\uFFFF", "\\u{ffff}"},
      {"the last code point", "\U0010FFFF", "\\u{10ffff}"},
      {"no-break space (Zs)", "\u00A0", "\\u{a0}"},
      {"ideographic space (Zs)", "\u3000", "\\u{3000}"},
      {"soft hyphen (Cf)", "\u00AD", "\\u{ad}"},
      {"zero width space (Cf)", "\u200B", "\\u{200b}"},
      {"a language tag (Cf)", "\U000E0001", "\\u{e0001}"},
      {"line separator (Zl)", "\u2028", "\\u{2028}"},
      {"paragraph separator (Zp)", "\u2029", "\\u{2029}"},
      {"a C1 control (Cc)", "\u0085", "\\u{85}"},
      {"private use (Co)", "\uE000", "\\u{e000}"},
      {"private use, plane 16 (Co)", "\U00100000", "\\u{100000}"},
      {"byte-order mark (Cf)", "\uFEFF", "\\u{feff}"},
      {"the space", " ", " "},
      {"e acute", "\u00E9", "\u00E9"},
      {"a spacing mark without Grapheme_Extend (Mc)", "\u0903", "\u0903"},
      {"a CJK ideograph", "\u4E2D", "\u4E2D"},
      {"an ideograph of a range in the data (Lo)", "\U00031350", "\U00031350"},
      {"an emoji", "\U0001F600", "\U0001F600"},
      {"an emoji modifier (Sk)", "\U0001F3FB", "\U0001F3FB"},
  };
  for (const Character& c : kCharacters) {
    // The leading x gives a combining mark a character to join, which is the situation the escape
    // is meant for. It must itself come through unchanged.
    const auto result = parse_options(with_base({"--provider", std::string("x") + c.utf8}));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), std::string("unknown provider Some(\"x") + c.shown + "\")")
        << c.name;
  }
}

}  // namespace
