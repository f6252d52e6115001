// How the windows of a run are decoded: by how many workers, how many windows
// to one engine call, and how many windows to one group, whose words make one
// transcript line. Made once by the driver; a plain value afterwards.
#pragma once

#include <cstdint>

struct DecodeSchedule {
  uint64_t workers = 1;            // decoding threads, at least 1
  uint64_t windows_per_call = 1;   // at least 1, within the engine's 32-bit stream count
  uint64_t windows_per_group = 3;  // at least 1
  friend bool operator==(const DecodeSchedule&, const DecodeSchedule&) = default;
};

// The schedule for the thread plan's workers and the batch size, every count
// clamped here: workers of at least 1, a batch of 0 read as 1. One worker
// decodes in engine calls of batch windows; several decode one window a call
// each. A group is 3 x workers x batch windows, saturated at the largest
// count rather than wrapping.
[[nodiscard]] DecodeSchedule decode_schedule(uint64_t workers, uint64_t batch_size);
