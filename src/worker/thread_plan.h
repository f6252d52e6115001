// How the run's windows are decoded and how many threads the engine may use,
// computed once by the driver before the model loads. Plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "asr/decode_schedule.h"
#include "asr/provider.h"

struct ThreadPlan {
  DecodeSchedule decoding;      // its workers: windows decoded at the same time
  uint64_t engine_threads = 1;  // threads the engine may use
  friend bool operator==(const ThreadPlan&, const ThreadPlan&) = default;
};

// The plan for the provider and the --batch value. count_processors gives
// the processors the process may use (nullopt when undetermined) and is
// asked only where the plan depends on it, which cuda's does not.
[[nodiscard]] ThreadPlan plan_threads(
    Provider provider, uint64_t batch_size,
    const std::function<std::optional<uint64_t>()>& count_processors);
