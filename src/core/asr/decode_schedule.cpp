#include "asr/decode_schedule.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

// Each worker's share of a group, in batches. A group is done only with its last,
// slowest window, and its line waits for that; with three batches a worker, the
// wait for the slowest is a small part of the group's time, while a line
// still comes every few windows.
constexpr uint64_t kBatchesPerWorkerInAGroup = 3;

uint64_t saturating_multiply(uint64_t a, uint64_t b) {
  uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

}  // namespace

DecodeSchedule decode_schedule(uint64_t workers, uint64_t batch_size) {
  workers = std::max<uint64_t>(workers, 1);
  const uint64_t batch = std::max<uint64_t>(batch_size, 1);
  // The engine counts a call's streams in 32 bits; a larger batch could never fill anyway.
  const uint64_t per_call =
      workers == 1 ? std::min<uint64_t>(batch, std::numeric_limits<int32_t>::max()) : 1;
  return {.workers = workers,
          .windows_per_call = per_call,
          .windows_per_group =
              saturating_multiply(saturating_multiply(kBatchesPerWorkerInAGroup, workers), batch)};
}
