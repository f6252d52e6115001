// The windows of one run from cutting to transcript lines: the pending groups,
// their decoding and the line each group ends in. Main thread only.
#pragma once

#include <span>
#include <vector>

#include "asr/decode_schedule.h"
#include "asr/recognizer.h"
#include "audio/window.h"
#include "audio/window_cutter.h"
#include "run_error.h"
#include "window_groups.h"

// Decodes every pending window, empties the list and writes one transcript
// line; an empty list writes nothing.
[[nodiscard]] Status transcribe_windows(const Recognizer& recognizer, DecodeSchedule schedule,
                                        std::vector<Window>& pending);

// Cuts the samples of one run into windows and has each group decoded as soon
// as it is complete, and the rest at the end of the stream.
class PendingWindows {
 public:
  PendingWindows(const Recognizer& recognizer, DecodeSchedule schedule, double start_seconds);

  // The chunk consumer handed to stream_audio.
  [[nodiscard]] Status consume(std::span<const float> chunk);

  // Only after the stream ended well: the last, shorter window and the rest.
  [[nodiscard]] Status finish();

 private:
  const Recognizer& recognizer_;
  DecodeSchedule schedule_;
  WindowCutter cutter_;
  WindowGroups groups_;
};
