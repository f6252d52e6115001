// How many windows may be decoded at once and how many threads the engine may
// use, computed once by the driver before the model loads. Plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "asr/provider.h"

struct ThreadPlan {
  uint64_t workers = 1;         // windows decoded at the same time; 1: one thread, in batches
  uint64_t engine_threads = 1;  // threads the engine may use
  friend bool operator==(const ThreadPlan&, const ThreadPlan&) = default;
};

// The plan for the provider. count_processors gives the processors the
// process may use (nullopt when undetermined) and is asked only where the
// plan depends on it, which cuda's does not.
[[nodiscard]] ThreadPlan plan_threads(
    Provider provider, const std::function<std::optional<uint64_t>()>& count_processors);
