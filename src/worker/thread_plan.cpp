#include "thread_plan.h"

#include <algorithm>

namespace {

struct Threads {
  uint64_t workers;
  uint64_t engine;
};

Threads count_threads(Provider provider,
                      const std::function<std::optional<uint64_t>()>& count_processors) {
  // The one plan that does not depend on the processors.
  if (provider == Provider::kCuda) return {.workers = 1, .engine = 2};
  const std::optional<uint64_t> available = count_processors();
  // Two processors are left to ffmpeg and the main thread.
  const uint64_t usable = available ? (*available > 2 ? *available - 2 : 0) : 2;
  const uint64_t m = std::max<uint64_t>(usable, 1);
  if (usable >= 8) return {.workers = std::min<uint64_t>(m / 4, 6), .engine = 4};
  return {.workers = 1, .engine = m};
}

}  // namespace

ThreadPlan plan_threads(Provider provider, uint64_t batch_size,
                        const std::function<std::optional<uint64_t>()>& count_processors) {
  const Threads threads = count_threads(provider, count_processors);
  return {.decoding = decode_schedule(threads.workers, batch_size),
          .engine_threads = threads.engine};
}
