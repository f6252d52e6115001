// Decodes windows into words: one alone, a batch in one engine call, or a
// list in batches on the calling thread or on short-lived worker threads.
// Any thread may call these; the worker threads that decode_windows starts
// have all ended when it returns.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "asr/decode_schedule.h"
#include "asr/recognizer.h"
#include "asr/word.h"
#include "audio/window.h"

// How many windows go to the engine in one call on one thread: batch, at
// least 1 and within the engine's 32-bit stream count.
[[nodiscard]] uint64_t engine_batch_size(uint64_t batch);

// The words of one window decoded alone: its own stream and the
// single-stream call.
[[nodiscard]] std::vector<Word> decode_window(const Recognizer& recognizer, const Window& window);

// The words of windows decoded in one engine call, in window order: the
// single-stream call for one window, one multi-stream call for more (at most
// engine_batch_size windows). Each stream lives until the batch is read.
[[nodiscard]] std::vector<Word> decode_batch(const Recognizer& recognizer,
                                             std::span<const Window> batch);

// The words of all windows in window order, and within a window in token
// order. With fewer than 2 workers, batches of schedule.batch windows go to
// the engine together; otherwise up to schedule.workers threads decode one
// window at a time each. The windows are only read.
[[nodiscard]] std::vector<Word> decode_windows(const Recognizer& recognizer,
                                               DecodeSchedule schedule,
                                               const std::vector<Window>& windows);
