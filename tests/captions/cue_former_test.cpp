#include "cue_former.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "srt_writer.h"

namespace {

// A transcript line as the former sees it: its words, then its end.
struct Line {
  std::vector<TimedWord> words;
  Millis end = -1;  // -1: no end
};

std::vector<Cue> form(const std::vector<Line>& lines, const CueOptions& options = {}) {
  CueFormer former(options);
  std::vector<Cue> cues;
  for (const Line& line : lines) {
    for (const TimedWord& word : line.words) former.add(word, cues);
    if (line.end >= 0) former.no_word_before(line.end, cues);
  }
  former.finish(cues);
  return cues;
}

// Each cue as "start-end|line one|line two".
std::vector<std::string> shown(const std::vector<Cue>& cues) {
  std::vector<std::string> out;
  for (const Cue& cue : cues) {
    std::string text = std::to_string(cue.start) + "-" + std::to_string(cue.end);
    size_t word = 0;
    for (const size_t size : cue.line_sizes) {
      text += '|';
      for (size_t i = 0; i < size; ++i, ++word) text += (i ? " " : "") + cue.words[word].text;
    }
    out.push_back(text);
  }
  return out;
}

// n words "w1".."wn" of length ms, every step ms from first.
std::vector<TimedWord> evenly(int n, Millis first, Millis step, Millis length,
                              const std::string& stem = "w") {
  std::vector<TimedWord> words;
  for (int i = 0; i < n; ++i) {
    words.push_back({stem + std::to_string(i + 1), first + i * step, first + i * step + length});
  }
  return words;
}

struct FormCase {
  const char* name;
  std::vector<Line> lines;
  std::vector<std::string> cues;
  CueOptions options = {};
};

CueOptions narrow(size_t max_chars, size_t max_lines = 2) {
  CueOptions options;
  options.max_chars = max_chars;
  options.max_lines = max_lines;
  return options;
}

const std::string kLongWord(50, 'x');

// One transcript line of words with no end.
std::vector<Line> one_line(std::vector<TimedWord> words) { return {Line{std::move(words)}}; }

const FormCase kFormCases[] = {
    {"one short word lasts the shortest time", one_line({{"hi", 1000, 1200}}), {"1000-1833|hi"}},
    {"reading speed extends the end at most 0.5 s past the last word",
     one_line({{"a", 0, 900},
               {"considerably", 900, 1000},
               {"longer", 1000, 1100},
               {"sentence", 1100, 1200}}),
     // 31 code points want 1.824 s; 1.2 s + 0.5 s is the most.
     {"0-1700|a considerably longer sentence"}},
    {"the next cue keeps the extension a gap away",
     // 17 code points want 1 s; the next word starts 1.05 s in.
     one_line({{"quite", 0, 300}, {"long", 300, 600}, {"words.", 600, 900}, {"three", 1050, 1250}}),
     {"0-967|quite long words.", "1050-1883|three"}},
    {"no pause longer than 7 s: cues of at most 7 s",
     one_line(evenly(30, 0, 600, 400)),
     {"0-7000|w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12",
      "7200-14200|w13 w14 w15 w16 w17 w18|w19 w20 w21 w22 w23 w24",
      "14400-17800|w25 w26 w27 w28 w29 w30"}},
    {"a long pause starts a new cue",
     one_line({{"before", 0, 400}, {"after", 1400, 1800}}),
     {"0-833|before", "1400-2233|after"}},
    {"a pause just short of the threshold does not",
     one_line({{"before", 0, 400}, {"after", 1399, 1800}}),
     {"0-1800|before after"}},
    {"a sentence end starts a new cue once the cue is long enough",
     one_line({{"Stop.", 0, 400}, {"Go", 500, 700}, {"now.", 800, 1000}, {"Then", 1100, 1300}}),
     {"0-1000|Stop. Go now.", "1100-1933|Then"}},
    {"punctuation before a closing quote ends a sentence too",
     one_line({{"\"Stop", 0, 400}, {"now.\"", 500, 900}, {"Go", 1000, 1200}}),
     {"0-900|\"Stop now.\"", "1000-1833|Go"}},
    {"a word of 50 characters stands alone on its line",
     one_line({{"a", 0, 100}, {kLongWord, 200, 900}, {"b", 1000, 1100}}),
     // Reading it wants 0.5 s more, but the next word starts 0.1 s after it.
     {"0-917|a|" + kLongWord, "1000-1833|b"}},
    {"a word of 50 characters alone makes a cue of one line",
     one_line({{kLongWord, 0, 700}}),
     {"0-1200|" + kLongWord}},
    {"two lines broken after punctuation",
     one_line({{"first,", 0, 100}, {"then", 100, 200}, {"the", 200, 300}, {"rest", 300, 400}}),
     // "first, then" over "the rest" would be more even.
     {"0-900|first,|then the rest"},
     narrow(13)},
    {"two lines broken where they are most even",
     one_line({{"aa", 0, 100}, {"bb", 100, 200}, {"cc", 200, 300}, {"dd", 300, 400}}),
     {"0-833|aa bb|cc dd"},
     narrow(8)},
    {"two splits of equal cost: the shorter line first",
     one_line({{"aaa", 0, 100}, {"bbb", 100, 200}, {"ccc", 200, 300}}),
     // 3 over 7 and 7 over 3 are as even as each other.
     {"0-833|aaa|bbb ccc"},
     narrow(7)},
    {"too long for the lines: a new cue",
     one_line({{"aa", 0, 100}, {"bb", 100, 200}, {"cc", 200, 300}, {"dd", 300, 400}}),
     // Each cue ends where the next word begins, less the gap, but not before its words.
     {"0-200|aa|bb", "283-1116|cc|dd"},
     narrow(3)},
    {"three lines when asked",
     one_line({{"aa", 0, 100}, {"bb", 100, 200}, {"cc", 200, 300}, {"dd", 300, 400}}),
     {"0-300|aa|bb|cc", "383-1216|dd"},
     narrow(3, 3)},
    {"CJK and combining characters count one code point each",
     // 5 + 1 + 4 code points fit in 10, not in 9.
     one_line({{"日本語です", 0, 100}, {"e\xcc\x81t\xc3\xa9", 100, 200}}),
     {"0-833|日本語です e\xcc\x81t\xc3\xa9"},
     narrow(10)},
    {"the same split in two lines at 9",
     one_line({{"日本語です", 0, 100}, {"e\xcc\x81t\xc3\xa9", 100, 200}}),
     {"0-833|日本語です|e\xcc\x81t\xc3\xa9"},
     narrow(9)},
    {"two words 10 ms apart across a line end stay one cue",
     {Line{{{"left", 0, 500}}, 510}, Line{{{"right", 510, 900}}, 1000}},
     {"0-900|left right"}},
    {"two words 10 ms apart in two cues keep the gap",
     {Line{{{"left", 0, 500}}, 510}, Line{{{"right", 510, 900}}, 1000}},
     {"0-500|left", "583-1416|right"},
     narrow(5, 1)},
    {"a line end that no word can cross writes the cue",
     {Line{{{"early", 0, 400}}, 3000}, Line{{{"late", 3000, 3400}}}},
     {"0-833|early", "3000-3833|late"}},
    {"a 100-hour time",
     one_line({{"late", 360'000'000, 360'000'400}}),
     {"360000000-360000833|late"}},
    {"a transcript line with no words",
     {Line{{}, 30000}, Line{{{"only", 30000, 30400}}}},
     {"30000-30833|only"}},
    {"overlapping words start no sooner than the gap after the cue before",
     one_line({{"aaaa", 0, 1000}, {"bbbb", 900, 1000}}),
     {"0-1000|aaaa", "1083-1916|bbbb"},
     narrow(4, 1)},
};

TEST(CueFormer, Rules) {
  for (const FormCase& c : kFormCases) {
    EXPECT_EQ(shown(form(c.lines, c.options)), c.cues) << c.name;
  }
}

// What is written does not depend on how the words come in lines: a cue is
// closed early only where no later word could change it.
TEST(CueFormer, SameCuesWhateverTheLines) {
  std::vector<TimedWord> words = evenly(40, 0, 600, 400);
  words.push_back({"end.", 24000, 24400});
  for (TimedWord& word : evenly(10, 27000, 300, 250)) words.push_back(word);
  const std::vector<Cue> whole = form({{words}});
  for (size_t per_line = 1; per_line <= 7; ++per_line) {
    std::vector<Line> lines;
    for (size_t i = 0; i < words.size(); i += per_line) {
      Line line;
      for (size_t j = i; j < std::min(words.size(), i + per_line); ++j)
        line.words.push_back(words[j]);
      // The next word starts here at the soonest, as the next window does.
      line.end = i + per_line < words.size() ? words[i + per_line].start : words.back().end;
      lines.push_back(line);
    }
    EXPECT_EQ(form(lines), whole) << per_line << " words a line";
  }
}

// A cue is handed over as soon as no later word can join it: after a long
// pause at a line's end, without waiting for the next word.
TEST(CueFormer, WritesACueAtTheLineEndThatClosesIt) {
  CueFormer former({});
  std::vector<Cue> cues;
  former.add({"one.", 0, 1000}, cues);
  former.no_word_before(1000, cues);
  EXPECT_TRUE(cues.empty()) << "a next word at 1.0 s could still join";
  former.no_word_before(2000, cues);
  ASSERT_EQ(shown(cues), std::vector<std::string>{"0-1000|one."});
  former.finish(cues);
  EXPECT_EQ(cues.size(), 1u);
}

}  // namespace
