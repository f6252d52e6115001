// The hand-off between audio input and recognition: the pending windows, their
// decoding in groups and the transcript line of each group. Main thread only.
#pragma once

#include <span>
#include <vector>

#include "asr/recognizer.h"
#include "audio/window.h"
#include "audio/window_cutter.h"
#include "run_error.h"

// Decodes every pending window, empties the list and writes one transcript
// line; an empty list writes nothing.
Status transcribe_windows(const Recognizer& recognizer, std::vector<Window>& pending);

// Cuts the samples of one run into windows and has them decoded whenever
// enough are pending, and once more at the end of the stream.
class PendingWindows {
 public:
  PendingWindows(const Recognizer& recognizer, double start_seconds);

  // The chunk consumer handed to stream_audio.
  Status consume(std::span<const float> chunk);

  // Only after the stream ended well: the last, shorter window and the rest.
  Status finish();

 private:
  const Recognizer& recognizer_;
  WindowCutter cutter_;
  std::vector<Window> pending_;
  uint64_t threshold_;
};
