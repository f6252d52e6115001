// The hand-off between cutting and decoding: windows gathered into the groups
// that are decoded together, each ending in one transcript line. Plain values;
// one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "asr/decode_schedule.h"
#include "audio/window.h"
#include "thread_plan.h"

// The run's schedule: the plan's workers, and batch_size with 0 read as 1.
[[nodiscard]] DecodeSchedule decode_schedule(ThreadPlan plan, uint64_t batch_size);

// How many pending windows make a group: 3 x workers x batch, saturated at
// the largest count rather than wrapping.
[[nodiscard]] uint64_t handoff_threshold(DecodeSchedule schedule);

// Where one group ends and the next begins, window by window.
class WindowGroups {
 public:
  // group_size of at least 1 (handoff_threshold for the worker's groups).
  explicit WindowGroups(uint64_t group_size);

  // Counts one more window of the open group; true when it completes the
  // group, which the next window then follows in a new one.
  [[nodiscard]] bool add();

  // Whether a group has windows and is not yet complete.
  bool open() const { return in_group_ > 0; }

 private:
  uint64_t group_size_;
  uint64_t in_group_ = 0;
};

// Every group of a whole list of windows, in order, the last with the rest.
[[nodiscard]] std::vector<std::vector<Window>> group_windows(std::vector<Window> windows,
                                                             uint64_t group_size);
