// Forms cues from words as they come, handing each cue over as soon as no
// later word can join it. Owned by the one thread that reads the words.
#pragma once

#include <optional>
#include <vector>

#include "cue.h"
#include "cue_options.h"
#include "line_breaker.h"
#include "timed_word.h"

class CueFormer {
 public:
  explicit CueFormer(const CueOptions& options) : options_(options) {}

  // The next word, in order; appends to done the cue that it closes, if any.
  void add(TimedWord word, std::vector<Cue>& done);

  // No later word starts before time (a transcript line's end: the next line's
  // windows begin there). Appends the open cue to done when no such word
  // could join it, nor move its end.
  void no_word_before(Millis time, std::vector<Cue>& done);

  // The end of the words: appends the open cue, if any.
  void finish(std::vector<Cue>& done);

 private:
  // Whether a word that starts at later_start may join the open cue, as far
  // as its start alone tells.
  bool may_join_from(Millis later_start) const;
  bool joins(const TimedWord& word) const;
  // The end the open cue would have with nothing after it.
  Millis wanted_end() const;
  // The open cue, its end kept gap before next_start where that is sooner.
  Cue close(std::optional<Millis> next_start);

  CueOptions options_;
  std::vector<TimedWord> words_;  // of the open cue
  std::vector<size_t> lengths_;   // their code points
  LineFill fill_;                 // how they fill lines, for the next word's fit
  Millis start_ = 0;              // of the open cue
  Millis last_end_ = 0;           // the latest end of its words
  std::optional<Millis> previous_end_;
};
