/*
 * Checks how decode_schedule turns a worker count and a batch size into the workers, the windows
 * per engine call and the windows per group. The rows near the top of the 64-bit range pin that
 * the group saturates instead of wrapping.
 */
#include "asr/decode_schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxCall = std::numeric_limits<int32_t>::max();

TEST(DecodeSchedule, ClampsEveryCountOnce) {
  struct Case {
    const char* name;
    uint64_t workers;
    uint64_t batch_size;
    DecodeSchedule schedule;
  };
  // The group is 3 * workers * batch, with zeros read as 1: 4 workers and batch 2 give 24. With 2
  // workers, kMax / 6 gives kMax - 3 exactly, as kMax leaves 3 when divided by 6. A batch of kMax
  // / 3 + 1 would make kMax + 3, which wraps to 2, so kMax is expected.
  const Case cases[] = {
      {"one worker, batch 1", 1, 1, {1, 1, 3}},
      {"batch 0 is read as 1", 1, 0, {1, 1, 3}},
      {"no workers count as one", 0, 2, {1, 2, 6}},
      {"one worker decodes batches in one call", 1, 5, {1, 5, 15}},
      {"several workers decode a window a call, the batch still sizing the group",
       4,
       2,
       {4, 1, 24}},
      {"6 workers, batch 0", 6, 0, {6, 1, 18}},
      {"a call holds at most the engine's 32-bit stream count",
       1,
       kMaxCall + 1,
       {1, kMaxCall, 3 * (kMaxCall + 1)}},
      {"the largest exact group", 2, kMax / 6, {2, 1, kMax - 3}},
      {"a batch of 2^63 would wrap the group to 0", 2, 1ull << 63, {2, 1, kMax}},
      {"a batch just over a third would wrap the group to 2", 1, kMax / 3 + 1, {1, kMaxCall, kMax}},
      {"the largest batch", 1, kMax, {1, kMaxCall, kMax}},
      {"the largest worker count", kMax, 1, {kMax, 1, kMax}},
  };
  for (const Case& c : cases) {
    const DecodeSchedule s = decode_schedule(c.workers, c.batch_size);
    EXPECT_EQ(s, c.schedule) << c.name << ": got " << s.workers << ", " << s.windows_per_call
                             << ", " << s.windows_per_group;
  }
}

}  // namespace
