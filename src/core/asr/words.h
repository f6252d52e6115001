// Forms the timed words of one decoded window from its engine result. Pure
// function; any thread may call it.
#pragma once

#include <optional>
#include <vector>

#include "asr/engine_result.h"
#include "asr/word.h"

// The window's words, with times on the input's time line. An absent result
// or one without timestamps gives none.
std::vector<Word> words_from_result(const std::optional<EngineResult>& result, double window_start);
