#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "srt_writer.h"
#include "text_writer.h"
#include "time_text.h"
#include "vtt_writer.h"

namespace {

// lines holds the number of words on each line of the cue, so {1, 2} puts one word on the first
// line and two on the second. Left empty, it becomes one line with all the words; that count has
// to be read before words is moved from.
Cue cue(Millis start, Millis end, std::vector<TimedWord> words, std::vector<size_t> lines = {}) {
  if (lines.empty()) lines = {words.size()};
  return Cue{start, end, std::move(words), std::move(lines)};
}

TEST(AppendTime, Formats) {
  struct Case {
    Millis time;
    char separator;
    const char* text;
  };
  // Hours have at least two digits and grow as needed. The last row is 1000 hours plus 61,001 ms,
  // which is one minute, one second and 1 ms.
  const Case cases[] = {
      {0, ',', "00:00:00,000"},
      {1'200, '.', "00:00:01.200"},
      {59'999, ',', "00:00:59,999"},
      {3'599'999, '.', "00:59:59.999"},
      {36'000'000, ',', "10:00:00,000"},
      {360'000'000, '.', "100:00:00.000"},
      {Millis{3'600'000'000} + 61'001, ',', "1000:01:01,001"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_time(out, c.time, c.separator);
    EXPECT_EQ(out, c.text) << c.time;
  }
}

TEST(SrtWriter, NumbersCuesFromOneWithTheirLines) {
  // Both cues go through the same writer, since the cue number is counted inside it.
  SrtWriter writer;
  std::string out;
  writer.append_cue(
      out, cue(200, 1'500, {{"a", 200, 300}, {"b&<c>", 300, 400}, {"-->", 400, 500}}, {1, 2}));
  writer.append_cue(out, cue(360'000'000, 360'000'833, {{"late", 360'000'000, 360'000'400}}));
  // Angle brackets come out as look-alike characters, so a word "-->" cannot be read as the arrow
  // of a timing line; the ampersand stays as it is.
  EXPECT_EQ(out,
            "1\n00:00:00,200 --> 00:00:01,500\na\nb&‹c› --›\n\n"
            "2\n100:00:00,000 --> 100:00:00,833\nlate\n\n");
}

struct VttCase {
  const char* name;
  Cue cue;
  bool word_times;
  const char* text;
};

const VttCase kVttCases[] = {
    {"escapes, so that no arrow is left",
     cue(0, 1'000, {{"a<b", 0, 100}, {"&", 100, 200}, {"-->", 200, 300}, {"c>", 300, 400}}, {2, 2}),
     false, "00:00:00.000 --> 00:00:01.000\na&lt;b &amp;\n--&gt; c&gt;\n\n"},
    {"word times inside the cue, across its lines",
     cue(1'000, 3'000, {{"one", 1'000, 1'200}, {"two", 1'200, 1'500}, {"three", 2'000, 2'500}},
         {2, 1}),
     true, "00:00:01.000 --> 00:00:03.000\none <00:00:01.200>two\n<00:00:02.000>three\n\n"},
    {"no word time at the cue's start, out of order or at its end",
     cue(1'083, 2'000,
         {{"a", 1'000, 1'100},
          {"b", 1'050, 1'300},
          {"c", 1'500, 1'600},
          {"d", 1'400, 1'700},
          {"e", 2'000, 2'100}}),
     true, "00:00:01.083 --> 00:00:02.000\na b <00:00:01.500>c d e\n\n"},
    {"no word time at exactly the cue's start or the time written before",
     cue(1'000, 2'000,
         {{"a", 900, 1'000}, {"b", 1'000, 1'200}, {"c", 1'300, 1'400}, {"d", 1'300, 1'500}}),
     true, "00:00:01.000 --> 00:00:02.000\na b <00:00:01.300>c d\n\n"},
    {"past 99 hours",
     cue(360'000'000, 360'001'000,
         {{"x", 360'000'000, 360'000'500}, {"y", 360'000'500, 360'000'900}}),
     true, "100:00:00.000 --> 100:00:01.000\nx <100:00:00.500>y\n\n"},
};

TEST(VttWriter, Cues) {
  for (const VttCase& c : kVttCases) {
    std::string out;
    append_vtt_cue(out, c.cue, c.word_times);
    EXPECT_EQ(out, c.text) << c.name;
  }
}

TEST(VttWriter, Header) {
  std::string out;
  append_vtt_header(out);
  EXPECT_EQ(out, "WEBVTT\n\n");
}

struct TextCase {
  const char* name;
  std::vector<std::vector<TimedWord>> lines;
  const char* text;
};

// With the limit of 1,000 ms used below, a pause from 100 to 1,100 is just long enough for a blank
// line, and one from 100 to 1,099 is 1 ms short.
const TextCase kTextCases[] = {
    {"each transcript line on a line of its own",
     {{{"a", 0, 100}, {"b", 200, 300}}, {{"c", 400, 500}}},
     "a b\nc\n"},
    {"a paragraph at a long pause inside a line",
     {{{"a", 0, 100}, {"b", 1'100, 1'200}, {"c", 1'300, 1'400}}},
     "a\n\nb c\n"},
    {"a paragraph at a long pause across lines",
     {{{"a", 0, 100}}, {}, {{"b", 1'100, 1'200}}},
     "a\n\nb\n"},
    {"no paragraph just short of it", {{{"a", 0, 100}}, {{"b", 1'099, 1'200}}}, "a\nb\n"},
    {"lines with no words write nothing", {{}, {}}, ""},
};

TEST(TextWriter, Paragraphs) {
  for (const TextCase& c : kTextCases) {
    // A fresh writer for each case, because it remembers where the last word ended across
    // append_line calls; a line without words in between does not clear that.
    TextWriter writer(1'000);
    std::string out;
    for (const auto& line : c.lines) writer.append_line(out, line);
    EXPECT_EQ(out, c.text) << c.name;
  }
}

}  // namespace
