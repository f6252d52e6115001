// Readable failure messages for words in the decoding tests.
#pragma once

#include <ostream>

#include "asr/word.h"

inline void PrintTo(const Word& word, std::ostream* out) {
  *out << "{\"" << word.text << "\", " << word.start << ", " << word.end << "}";
}
