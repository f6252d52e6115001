// Where a cue's words are broken into lines. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "timed_word.h"

// Whether the text ends a sentence: '.', '!', '?', '…' or their CJK forms,
// before closing quotes or brackets.
bool ends_sentence(std::string_view text);

// The fewest lines of at most max_chars code points that words, joined by
// spaces, take, counted word by word: what the lines hold so far (a word
// longer than a line stands alone on its own). A line's width is counted in
// code points (code_points of text/utf8.h): a combining mark or a CJK
// ideograph counts one, as a letter does. Plain value.
struct LineFill {
  size_t lines = 0;
  size_t width = 0;  // of the last line; past max_chars once an over-long word fills it

  // The fill with one more word of length code points.
  LineFill with(size_t length, size_t max_chars) const;
};

// How many words each line holds, in the fewest lines: broken after
// punctuation where a break there still fits, then where the lines are most
// even. lengths are the words' code points, after_punctuation whether each
// word ends with a punctuation mark, lines the words' LineFill count: the
// caller already keeps it word by word, so it is not counted again here.
std::vector<size_t> break_lines(std::span<const size_t> lengths,
                                const std::vector<bool>& after_punctuation, size_t max_chars,
                                size_t lines);

// Whether a line may well be broken after the text: it ends with a mark
// such as ',', ';', ':' or one that ends a sentence.
bool ends_with_punctuation(std::string_view text);
