// Decodes a list of windows into words, in batches on the calling thread or
// on short-lived worker threads. Called from the driver's thread; the worker
// threads it starts have all ended when it returns.
#pragma once

#include <cstdint>
#include <vector>

#include "asr/recognizer.h"
#include "asr/word.h"
#include "audio/window.h"

// How many pending windows trigger decoding: 3 x workers x batch, saturated
// at the largest count rather than wrapping.
uint64_t handoff_threshold(uint64_t workers, uint64_t batch);

// Where the window ends on the input's time line, in seconds.
double window_end_seconds(const Window& window);

// The words of all windows in window order, and within a window in token
// order. With fewer than 2 workers, batches of recognizer.batch() windows go
// to the engine together; otherwise up to recognizer.workers() threads decode
// one window at a time each. The windows are only read.
std::vector<Word> decode_windows(const Recognizer& recognizer, const std::vector<Window>& windows);
