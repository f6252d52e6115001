#include "caption_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct OptionsCase {
  const char* name;
  // Without the program's name: the first element is already an option or the input.
  std::vector<std::string> args;
  // The options as "format chars lines min max gap words input", or the error.
  const char* read;
};

std::string shown(const Result<CaptionOptions>& options) {
  if (!options) return "error: " + options.error().text();
  // Indexed by the enum's numeric value, so the order must follow the enumerators and a new format
  // needs an entry here.
  const char* formats[] = {"srt", "vtt", "txt"};
  const CueOptions& c = options->cues;
  return std::string(formats[static_cast<int>(options->format)]) + " " +
         std::to_string(c.max_chars) + " " + std::to_string(c.max_lines) + " " +
         std::to_string(c.min_duration) + " " + std::to_string(c.max_duration) + " " +
         std::to_string(c.min_gap) + " " + (options->word_times ? "words " : "") + options->input;
}

// Times go in as seconds and come out as whole milliseconds: 6.5 is shown as 6500. A shortest time
// of 8 s is refused against the default longest, 7000 ms. The row with no time on screen sets both
// durations to 0, because the default shortest of 833 ms would already exceed a longest of 0.
const OptionsCase kCases[] = {
    {"defaults", {}, "srt 42 2 833 7000 83 -"},
    {"every option",
     {"--format", "vtt", "--max-chars", "30", "--max-lines", "3", "--min-duration", "1",
      "--max-duration", "6.5", "--min-gap", "0.1", "--words", "in.jsonl"},
     "vtt 30 3 1000 6500 100 words in.jsonl"},
    {"values after '='", {"--format=txt", "--max-chars=10", "-"}, "txt 10 2 833 7000 83 -"},
    {"a name after --", {"--", "--words"}, "srt 42 2 833 7000 83 --words"},
    {"an unknown format", {"--format", "ass"}, "error: --format: not srt, vtt or txt: 'ass'"},
    {"no value", {"--max-chars"}, "error: --max-chars needs a value"},
    {"zero characters",
     {"--max-chars", "0"},
     "error: --max-chars: not a whole number from 1 to 1000: '0'"},
    {"too wide",
     {"--max-chars", "1001"},
     "error: --max-chars: not a whole number from 1 to 1000: '1001'"},
    {"the widest and the most lines",
     {"--max-chars", "1000", "--max-lines", "100"},
     "srt 1000 100 833 7000 83 -"},
    {"a count with a sign",
     {"--max-lines", "+2"},
     "error: --max-lines: not a whole number from 1 to 100: '+2'"},
    {"a negative time",
     {"--min-gap", "-1"},
     "error: --min-gap: not a number of seconds from 0 to 1000000: '-1'"},
    {"a time in another notation",
     {"--min-gap", "1e3"},
     "error: --min-gap: not a number of seconds from 0 to 1000000: '1e3'"},
    {"trailing text",
     {"--max-duration", "7s"},
     "error: --max-duration: not a number of seconds from 0 to 1000000: '7s'"},
    {"shortest longer than longest",
     {"--min-duration", "8"},
     "error: --min-duration is longer than --max-duration"},
    {"no time on screen",
     {"--max-duration", "0", "--min-duration", "0"},
     "error: --max-duration: a cue must last longer than 0 s"},
    {"word times in SRT", {"--words"}, "error: --words needs --format vtt"},
    {"an unknown option", {"--color"}, "error: unknown option: '--color'"},
    {"two inputs", {"a", "b"}, "error: more than one input: 'b'"},
};

TEST(ParseCaptionOptions, Table) {
  for (const OptionsCase& c : kCases)
    EXPECT_EQ(shown(parse_caption_options(c.args)), c.read) << c.name;
}

TEST(ParseCaptionOptions, HelpSaysEveryOption) {
  const auto options = parse_caption_options({"--help"});
  ASSERT_TRUE(options && options->help);
  for (const char* name : {"--format", "--max-chars", "--max-lines", "--min-duration",
                           "--max-duration", "--min-gap", "--words", "--help", "--version"}) {
    EXPECT_NE(caption_help().find(name), std::string_view::npos) << name;
  }
}

}  // namespace
