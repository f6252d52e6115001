// How many windows may be decoded at once and how many threads the engine may
// use. Computed once by the driver; plain value.
#pragma once

#include <cstdint>

struct ThreadPlan {
  uint64_t workers = 1;
  uint64_t engine_threads = 1;
  friend bool operator==(const ThreadPlan&, const ThreadPlan&) = default;
};
