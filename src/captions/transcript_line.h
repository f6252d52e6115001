// Reads one line of the worker's standard output: the ready line or a
// transcript line. Pure function; any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "run_error.h"
#include "timed_word.h"

struct TranscriptLine {
  bool ready = false;
  std::optional<Millis> end;  // the line's end; none for the ready line or an end of null
  std::vector<TimedWord> words;
};

// The line without its line feed. previous_end is the end of the word before
// this line's first (0 at the start): a word whose time is null is put there,
// so that no word is lost. The error says what is wrong, without the line's
// number, which the caller adds.
[[nodiscard]] Result<TranscriptLine> parse_transcript_line(std::string_view line,
                                                           Millis previous_end);
