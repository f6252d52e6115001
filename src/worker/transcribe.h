// The windows of one run from cutting to transcript lines: each window handed
// to the decoder as soon as it is cut, each group closed once it holds its
// windows, and each group's line written on the main thread, in group order,
// as soon as the group is decoded. Main thread only.
#pragma once

#include <span>

#include "asr/decode_schedule.h"
#include "asr/group_decoder.h"
#include "audio/stream_audio.h"
#include "audio/window.h"
#include "audio/window_cutter.h"
#include "run_error.h"
#include "window_groups.h"

class PendingWindows {
 public:
  PendingWindows(GroupDecoder& decoder, DecodeSchedule schedule, double start_seconds);

  // The chunk consumer handed to stream_audio, and the hooks that write the
  // lines of groups decoded meanwhile.
  [[nodiscard]] Status consume(std::span<const float> chunk);
  ReadHooks read_hooks();

  // Only after the stream ended well: the last, shorter window, then the
  // line of every group still held.
  [[nodiscard]] Status finish();

 private:
  Status add(Window window);
  Status write_oldest();
  Status write_decoded();
  Status write_closed();

  GroupDecoder& decoder_;
  WindowCutter cutter_;
  WindowGroups groups_;
};
