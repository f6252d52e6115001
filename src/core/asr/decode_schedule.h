// How the windows of one group are decoded: how many at the same time, and
// how many go to the engine in one call when one thread decodes. Chosen by
// the driver for the whole run; plain value.
#pragma once

#include <cstdint>

struct DecodeSchedule {
  uint64_t workers = 1;  // windows decoded at the same time; below 2, on the calling thread
  uint64_t batch = 1;    // windows per engine call on one thread, at least 1
  friend bool operator==(const DecodeSchedule&, const DecodeSchedule&) = default;
};
