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

class WindowGroups {
 public:
  // group_size of at least 1 (handoff_threshold for the worker's groups).
  explicit WindowGroups(uint64_t group_size);

  // Appends a window; the whole group, oldest first, once it holds
  // group_size windows.
  [[nodiscard]] std::optional<std::vector<Window>> add(Window window);

  // What is pending, as the last group of the stream; may be empty.
  [[nodiscard]] std::vector<Window> take_rest();

  uint64_t group_size() const { return group_size_; }

 private:
  uint64_t group_size_;
  std::vector<Window> pending_;
};

// Every group of a whole list of windows, in order, the last with the rest.
[[nodiscard]] std::vector<std::vector<Window>> group_windows(std::vector<Window> windows,
                                                             uint64_t group_size);
