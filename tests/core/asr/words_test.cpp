/*
 * Checks how words_from_result turns engine tokens and timestamps into timed words, with one table
 * of inputs and expected words. A token with a leading plain space opens a word and other text
 * joins the word before it. A word starts at its first token's timestamp and ends by its last
 * token: at that token's duration if there is one, else at the next timestamp, else 0.1 after the
 * token's start. Window start is added to all times.
 */
#include "asr/words.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "word_print.h"

namespace {

using Floats = std::vector<float>;

// Leaving out durations means an absent list, which the engine result keeps apart from an empty
// one. The table tries both forms for timestamps.
EngineResult result(std::vector<std::string> tokens, std::optional<Floats> timestamps,
                    std::optional<Floats> durations = std::nullopt) {
  return EngineResult{std::move(tokens), std::move(timestamps), std::move(durations)};
}

TEST(WordsFromResult, FormsTimedWords) {
  struct Case {
    const char* name;
    std::optional<EngineResult> result;
    double window_start;
    std::vector<Word> words;
  };
  // Traced for "durations give the end while they last", window start 4.0: " a" starts at 4.0 and
  // its duration ends it at 4.5. " b" opens a word at 5.0 and "c" joins it; "c" has neither a
  // duration nor a next timestamp, so the word ends at 4.0 + 2.0 + 0.1. The next timestamp counts
  // even if its token is skipped, as in the empty token case, where "a" ends at 1.0. Ends are
  // written as sums because a decimal literal can differ from the double sum in its last bit.
  const Case cases[] = {
      {"a leading space opens a word; the last token ends 0.1 after its start",
       result({" he", "llo", " world"}, Floats{0.0f, 0.25f, 0.5f}),
       10.0,
       {{"hello", 10.0, 10.5}, {"world", 10.5, 10.5 + 0.1}}},
      {"the first token opens a word without a leading space",
       result({"he", "llo", " x"}, Floats{0.0f, 0.25f, 0.5f}),
       0.0,
       {{"hello", 0.0, 0.5}, {"x", 0.5, 0.5 + 0.1}}},
      {"a lone space is skipped and the next token joins the word before",
       result({" a", " ", "b"}, Floats{0.0f, 1.0f, 2.0f}),
       0.0,
       {{"ab", 0.0, 2.0 + 0.1}}},
      {"a lone space first: the next token still opens the first word",
       result({" ", "a", "b"}, Floats{0.0f, 1.0f, 2.0f}),
       0.0,
       {{"ab", 1.0, 2.0 + 0.1}}},
      {"an empty token is skipped",
       result({" a", "", " b"}, Floats{0.0f, 1.0f, 2.0f}),
       0.0,
       {{"a", 0.0, 1.0}, {"b", 2.0, 2.0 + 0.1}}},
      {"other leading white space joins and is removed",
       result({" a", "\u00A0b", "\t\u3000c", " d"}, Floats{0.0f, 1.0f, 2.0f, 3.0f}),
       0.0,
       {{"abc", 0.0, 3.0}, {"d", 3.0, 3.0 + 0.1}}},
      {"a token of white space other than a lone space is skipped",
       result({" a", " \u00A0\u2028", " b"}, Floats{0.0f, 1.0f, 2.0f}),
       0.0,
       {{"a", 0.0, 1.0}, {"b", 2.0, 2.0 + 0.1}}},
      {"trailing white space stays",
       result({" a ", " b\u00A0"}, Floats{0.0f, 1.0f}),
       0.0,
       {{"a ", 0.0, 1.0}, {"b\u00A0", 1.0, 1.0 + 0.1}}},
      {"durations give the end while they last",
       result({" a", " b", "c"}, Floats{0.0f, 1.0f, 2.0f}, Floats{0.5f}),
       4.0,
       {{"a", 4.0, 4.5}, {"bc", 5.0, 6.0 + 0.1}}},
      {"durations for every token",
       result({" a", " b"}, Floats{1.0f, 2.0f}, Floats{0.5f, 0.25f}),
       0.0,
       {{"a", 1.0, 1.5}, {"b", 2.0, 2.25}}},
      {"no clamping: an end before the start or past the window",
       result({" a", " b"}, Floats{1.0f, 2.0f}, Floats{-0.5f, 100.0f}),
       0.0,
       {{"a", 1.0, 0.5}, {"b", 2.0, 102.0}}},
      {"more tokens than timestamps: the extra tokens are ignored",
       result({" a", " b", " c"}, Floats{0.0f, 1.0f}),
       0.0,
       {{"a", 0.0, 1.0}, {"b", 1.0, 1.0 + 0.1}}},
      {"more timestamps than tokens: the next timestamp still ends the last token",
       result({" a"}, Floats{0.0f, 0.75f, 3.0f}),
       0.0,
       {{"a", 0.0, 0.75}}},
      {"times are the engine's floats widened, never rounded",
       result({" a"}, Floats{0.32f}, Floats{0.1f}),
       20.0,
       {{"a", 20.319999992847443, 20.319999992847443 + static_cast<double>(0.1f)}}},
      {"an absent result", std::nullopt, 0.0, {}},
      {"no timestamps", result({" a", " b"}, std::nullopt, Floats{0.5f, 0.5f}), 0.0, {}},
      {"empty timestamps", result({" a"}, Floats{}), 0.0, {}},
      {"no tokens", result({}, Floats{0.0f}), 0.0, {}},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
    EXPECT_EQ(words_from_result(c.result, c.window_start), c.words) << c.name;
  }
}

}  // namespace
