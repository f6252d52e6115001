#include "cue_former.h"

#include <algorithm>

#include "line_breaker.h"
#include "text/utf8.h"

bool CueFormer::may_join_from(Millis later_start) const {
  if (later_start - last_end_ >= options_.long_pause) return false;
  // A sentence end closes only a cue whose words already span min_duration: by default a "Yes." of
  // 400 ms can take in more words.
  if (ends_sentence(words_.back().text) && last_end_ - start_ >= options_.min_duration) {
    return false;
  }
  // A word ends no sooner than it starts.
  return later_start - start_ <= options_.max_duration;
}

bool CueFormer::joins(const TimedWord& word) const {
  if (!may_join_from(word.start) || word.end - start_ > options_.max_duration) return false;
  return fill_.with(code_points(word.text), options_.max_chars).lines <= options_.max_lines;
}

void CueFormer::add(TimedWord word, std::vector<Cue>& done) {
  if (!words_.empty() && !joins(word)) done.push_back(close(word.start));
  if (words_.empty()) {
    // With the cue before ending at 5000 and a gap of 83, a word at 5020 opens its cue at 5083.
    start_ = previous_end_ ? std::max(word.start, *previous_end_ + options_.min_gap) : word.start;
    last_end_ = word.end;
  }
  last_end_ = std::max(last_end_, word.end);
  lengths_.push_back(code_points(word.text));
  fill_ = fill_.with(lengths_.back(), options_.max_chars);
  words_.push_back(std::move(word));
}

void CueFormer::no_word_before(Millis time, std::vector<Cue>& done) {
  if (words_.empty() || may_join_from(time)) return;
  // Until then a next word could still pull the end back: a wanted end of 2000 with a gap of 83
  // needs a time of at least 2083.
  if (time - options_.min_gap >= wanted_end()) done.push_back(close(std::nullopt));
}

void CueFormer::finish(std::vector<Cue>& done) {
  if (!words_.empty()) done.push_back(close(std::nullopt));
}

Millis CueFormer::wanted_end() const {
  size_t chars = words_.size() - 1;
  for (const size_t length : lengths_) chars += length;
  const auto cps = static_cast<Millis>(options_.max_reading_chars_per_second);
  // Rounds up: 35 characters at 17 a second take 2059 ms.
  const Millis readable = start_ + (static_cast<Millis>(chars) * 1000 + cps - 1) / cps;
  Millis end = std::max({last_end_, std::min(readable, last_end_ + options_.max_reading_extension),
                         start_ + options_.min_duration});
  // Past the longest a cue may last only where its own words take longer.
  return std::max(last_end_, std::min(end, start_ + options_.max_duration));
}

Cue CueFormer::close(std::optional<Millis> next_start) {
  Millis end = wanted_end();
  if (next_start) end = std::min(end, std::max(last_end_, *next_start - options_.min_gap));
  // A start moved past its words' ends (words that overlap the cue before)
  // still shows for a moment.
  end = std::max(end, start_ + 1);
  std::vector<bool> marks;
  marks.reserve(words_.size());
  for (const TimedWord& word : words_) marks.push_back(ends_with_punctuation(word.text));
  Cue cue{start_, end, std::move(words_), {}};
  // fill_ took every length of lengths_ with the same max_chars.
  cue.line_sizes = break_lines(lengths_, marks, options_.max_chars, fill_.lines);
  previous_end_ = end;
  words_.clear();
  lengths_.clear();
  fill_ = {};
  return cue;
}
