// Decodes a list of windows into words, in batches on the calling thread or
// on short-lived worker threads. Called from one thread at a time; the worker
// threads it starts have all ended when it returns.
#pragma once

#include <vector>

#include "asr/decode_schedule.h"
#include "asr/recognizer.h"
#include "asr/word.h"
#include "audio/window.h"

// The words of all windows in window order, and within a window in token
// order. With fewer than 2 workers, batches of schedule.batch windows go to
// the engine together; otherwise up to schedule.workers threads decode one
// window at a time each. The windows are only read.
[[nodiscard]] std::vector<Word> decode_windows(const Recognizer& recognizer,
                                               DecodeSchedule schedule,
                                               const std::vector<Window>& windows);
