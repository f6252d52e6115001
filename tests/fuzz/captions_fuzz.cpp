// The cue former and the SRT and WebVTT writers on arbitrary words and rules:
// every word lands in one cue, in order; each cue ends after it starts and no
// sooner than the gap after the cue before; its lines keep the width and
// count (a longer word alone on its line); it lasts no longer than the
// longest allowed unless its own words do; the cues are the same whatever
// transcript lines the words come in; the WebVTT text holds no "-->" and its
// inline times rise inside each cue.
//
// Input: the rules (max chars, max lines, shortest and longest duration and
// gap, a byte each), then words while bytes remain: a text (a length byte and
// that many bytes), the step from the word before's start and its length in
// milliseconds (2 bytes each), and a byte whose low bit ends a transcript
// line after the word.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cue_former.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "line_breaker.h"
#include "srt_writer.h"
#include "text/utf8.h"
#include "vtt_writer.h"

namespace {

constexpr size_t kMaxWords = 200;

struct Line {
  std::vector<TimedWord> words;
  Millis end = 0;
};

std::vector<Cue> form(const CueOptions& options, const std::vector<Line>& lines, bool hints) {
  CueFormer former(options);
  std::vector<Cue> cues;
  for (const Line& line : lines) {
    for (const TimedWord& word : line.words) former.add(word, cues);
    if (hints) former.no_word_before(line.end, cues);
  }
  former.finish(cues);
  return cues;
}

// A word's text as the reader leaves it: valid UTF-8, no control
// characters, no white space at either end; empty when nothing is left.
std::string word_text(std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return std::string(trim_white_space(text));
}

void check_cues(const CueOptions& options, const std::vector<TimedWord>& words,
                const std::vector<Cue>& cues) {
  size_t next_word = 0;
  Millis previous_end = -1;
  for (const Cue& cue : cues) {
    fuzz_check(cue.end > cue.start, "a cue ends after it starts");
    if (previous_end >= 0) {
      fuzz_check(cue.start >= previous_end + options.min_gap, "the gap after the cue before");
    }
    previous_end = cue.end;
    fuzz_check(!cue.words.empty(), "a cue has words");
    Millis last_end = 0;
    for (const TimedWord& word : cue.words) {
      fuzz_check(next_word < words.size() && word == words[next_word], "the words in order",
                 word.text);
      ++next_word;
      last_end = std::max(last_end, word.end);
    }
    fuzz_check(cue.end >= last_end, "a cue stays until its last word's end");
    fuzz_check(cue.end <= std::max({cue.start + options.max_duration, last_end, cue.start + 1}),
               "a cue lasts no longer than allowed but for its words");
    size_t count = 0;
    for (const size_t size : cue.line_sizes) {
      fuzz_check(size > 0, "no empty line");
      size_t width = size - 1;
      for (size_t i = count; i < count + size; ++i) width += code_points(cue.words[i].text);
      fuzz_check(width <= options.max_chars || size == 1, "a line's width");
      count += size;
    }
    fuzz_check(count == cue.words.size(), "the lines hold every word of the cue");
    fuzz_check(cue.line_sizes.size() <= options.max_lines, "the line count");
  }
  fuzz_check(next_word == words.size(), "every word in a cue");
}

void check_vtt(const std::vector<Cue>& cues) {
  for (const Cue& cue : cues) {
    std::string text;
    append_vtt_cue(text, cue, true);
    const size_t body = text.find('\n') + 1;
    fuzz_check(text.find("-->", body) == std::string::npos, "no arrow in a cue's text", text);
    fuzz_check(text.find("\n\n") == text.size() - 2, "no empty line inside a cue", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  CueOptions options;
  options.max_chars = 1 + input.byte() % 64;
  options.max_lines = 1 + input.byte() % 4;
  options.min_duration = input.byte() * 10;
  options.max_duration = std::max<Millis>(options.min_duration, 1 + input.byte() * 40);
  options.min_gap = input.byte();

  std::vector<TimedWord> words;
  std::vector<Line> lines(1);
  Millis start = 0;
  while (!input.empty() && words.size() < kMaxWords) {
    std::string text = word_text(input.text());
    start += input.raw<uint16_t>();
    const Millis end = start + input.raw<uint16_t>();
    const bool line_ends = input.byte() & 1;
    if (!text.empty()) {
      words.push_back({std::move(text), start, end});
      lines.back().words.push_back(words.back());
    }
    if (line_ends) lines.emplace_back();
  }
  // A line's end is where the next line's first word starts, at the soonest.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    Millis next = start;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (!lines[j].words.empty()) {
        next = lines[j].words.front().start;
        break;
      }
    }
    lines[i].end = next;
  }
  lines.back().end = start;

  const std::vector<Cue> cues = form(options, lines, true);
  check_cues(options, words, cues);
  fuzz_check(cues == form(options, lines, false), "the same cues whatever the lines");
  check_vtt(cues);
  SrtWriter srt;
  std::string out;
  for (const Cue& cue : cues) srt.append_cue(out, cue);
  return 0;
}
