/*
 * Feeds single worker lines to parse_transcript_line and compares the outcome with an expected
 * text. shown flattens the three possible outcomes (an error, the ready line, or timed words with
 * an end) into one string, so a row of the table states a whole result and a mismatch prints
 * readably.
 */
#include "transcript_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LineCase {
  const char* name;
  const char* line;
  // Matters just where a word has a null time; the other rows pass 0.
  Millis previous_end;
  // The words as "text@start-end ..." and the end, or the error.
  const char* read;
};

// The error is checked first because the line may be dereferenced only when the result holds a
// value. A missing end prints as "none", which keeps it apart from an end of 0.
std::string shown(const Result<TranscriptLine>& line) {
  if (!line) return "error: " + line.error().text();
  if (line->ready) return "ready";
  std::string out;
  for (const TimedWord& word : line->words) {
    out += word.text + "@" + std::to_string(word.start) + "-" + std::to_string(word.end) + " ";
  }
  return out + "end " + (line->end ? std::to_string(*line->end) : "none");
}

// Input times are seconds and expected times whole milliseconds, so 0.20000000298023224 must come
// out as 200. In the null-times row the first word takes 1500 for both times from previous_end,
// and the second then starts at 1500, the first word's end. Word numbers in errors count from 1.
const LineCase kLineCases[] = {
    {"the ready line", R"({"ready":true})", 0, "ready"},
    {"a worker line",
     R"({"end":62.0,"words":[{"end":1.2000000178813934,"start":0.20000000298023224,"text":"hello"}]})",
     0, "hello@200-1200 end 62000"},
    {"no words", R"({"end":30.0,"words":[]})", 0, "end 30000"},
    {"a null end", R"({"end":null,"words":[]})", 0, "end none"},
    {"null times take the word before's end",
     R"({"end":3,"words":[{"end":null,"start":null,"text":"a"},{"end":2.5,"start":null,"text":"b"}]})",
     1500, "a@1500-1500 b@1500-2500 end 3000"},
    {"an end before its start is the start",
     R"({"end":3,"words":[{"end":1,"start":2,"text":"a"}]})", 0, "a@2000-2000 end 3000"},
    {"a negative time is 0", R"({"end":3,"words":[{"end":0.5,"start":-1,"text":"a"}]})", 0,
     "a@0-500 end 3000"},
    {"control characters read as spaces, and are trimmed",
     R"({"end":3,"words":[{"end":1,"start":0,"text":"\ta\nb\r"},{"end":2,"start":1,"text":"\n"}]})",
     0, "a b@0-1000 end 3000"},
    {"keys in any order, others ignored",
     R"({"words":[{"text":"x","start":1,"end":2,"score":0.5}],"end":3,"extra":1})", 0,
     "x@1000-2000 end 3000"},
    {"not JSON", R"({"end":3,"words":[)", 0, "error: not JSON"},
    {"an empty line", "", 0, "error: not JSON"},
    {"not an object", "[1]", 0, "error: not a ready or transcript line"},
    {"ready false", R"({"ready":false})", 0, "error: not a ready or transcript line"},
    {"no words key", R"({"end":3})", 0, "error: not a ready or transcript line"},
    {"an end that is text", R"({"end":"3","words":[]})", 0,
     "error: not a ready or transcript line"},
    {"a word without text",
     R"({"end":3,"words":[{"end":1,"start":0,"text":"a"},{"end":1,"start":0}]})", 0,
     "error: word 2 is not a word with text, start and end"},
    {"a word that is text", R"({"end":3,"words":["a"]})", 0,
     "error: word 1 is not a word with text, start and end"},
    {"invalid UTF-8", "{\"end\":3,\"words\":[{\"end\":1,\"start\":0,\"text\":\"\xff\"}]}", 0,
     "error: not JSON"},
};

TEST(ParseTranscriptLine, Lines) {
  for (const LineCase& c : kLineCases) {
    EXPECT_EQ(shown(parse_transcript_line(c.line, c.previous_end)), c.read) << c.name;
  }
}

}  // namespace
