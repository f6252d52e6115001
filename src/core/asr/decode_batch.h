// One engine call on a batch of windows, and the words it finds. Any thread
// may call it; several may at once, with the same recognizer.
#pragma once

#include <span>
#include <vector>

#include "asr/recognizer.h"
#include "asr/word.h"
#include "audio/window.h"

// The words of the windows (at least one), in window order and within a window in token
// order: the single-stream call for one window, one multi-stream call for
// more (at most the engine's 32-bit stream count). Each stream lives until
// every window of the batch has been read. The windows are only read.
[[nodiscard]] std::vector<Word> decode_batch(const Recognizer& recognizer,
                                             std::span<const Window> batch);
