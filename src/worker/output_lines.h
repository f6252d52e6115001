// The JSON lines on standard output. Only the main thread writes them; each
// line is written whole under the stream's lock all the same.
#pragma once

#include <cstdio>
#include <vector>

#include "asr/word.h"
#include "json.h"
#include "run_error.h"

// The value's compact text and a line feed, then a flush, all under the
// stream's lock. A failed write or flush gives its system error.
[[nodiscard]] Status write_json_line(const JsonValue& value, FILE* out = stdout);

// {"end":E,"words":[{"end":e,"start":s,"text":"t"},...]}
[[nodiscard]] Status write_transcript_line(double end, const std::vector<Word>& words,
                                           FILE* out = stdout);
