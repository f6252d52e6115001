/*
 * Checks how decoding work is sized and split: the handoff threshold, the decode schedule, and the
 * grouping of windows. The first three tests run tables of cases through pure calls. For grouping,
 * windows() numbers the starts from 0 and starts() reduces the result to those numbers, so order
 * and group bounds compare directly. The last test drives a stateful counter, so its calls depend
 * on their order.
 */
#include "window_groups.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(HandoffThreshold, SaturatesInsteadOfWrapping) {
  struct Case {
    const char* name;
    uint64_t workers;
    uint64_t batch;
    uint64_t threshold;
  };
  // The expected value is 3 * workers * batch, capped at kMax. kMax leaves 3 when divided by 6, so
  // 2 workers with batch kMax / 6 give exactly kMax - 3.
  const Case cases[] = {
      {"one worker, batch 1", 1, 1, 3},
      {"4 workers, batch 2", 4, 2, 24},
      {"the largest exact product", 2, kMax / 6, kMax - 3},
      {"a batch of 2^63 would wrap to 0", 2, 1ull << 63, kMax},
      {"a batch just over a third would wrap to 2", 1, kMax / 3 + 1, kMax},
      {"the largest batch", 1, kMax, kMax},
      {"the largest worker count", kMax, 1, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handoff_threshold({.workers = c.workers, .batch = c.batch}), c.threshold) << c.name;
  }
}

TEST(DecodeSchedule, TakesThePlansWorkersAndReadsBatchZeroAsOne) {
  struct Case {
    uint64_t workers;
    uint64_t batch_size;
    uint64_t batch;
  };
  const Case cases[] = {{1, 0, 1}, {1, 1, 1}, {3, 5, 5}, {6, 0, 1}, {1, kMax, kMax}};
  for (const Case& c : cases) {
    // engine_threads stays at 4 while workers goes from 1 to 6, so a schedule that followed the
    // threads would fail.
    const DecodeSchedule schedule =
        decode_schedule({.workers = c.workers, .engine_threads = 4}, c.batch_size);
    EXPECT_EQ(schedule, (DecodeSchedule{.workers = c.workers, .batch = c.batch}))
        << c.workers << " workers, batch_size " << c.batch_size;
  }
}

// Windows told apart by their start.
std::vector<Window> windows(int count) {
  std::vector<Window> all;
  for (int i = 0; i < count; ++i) all.push_back(Window{SampleBuffer(2), static_cast<double>(i)});
  return all;
}

std::vector<std::vector<double>> starts(const std::vector<std::vector<Window>>& groups) {
  std::vector<std::vector<double>> all;
  for (const auto& group : groups) {
    // Added before its windows are read, so an empty group shows up as an empty list and fails the
    // comparison.
    all.emplace_back();
    for (const Window& window : group) all.back().push_back(window.start);
  }
  return all;
}

TEST(GroupWindows, FullGroupsInOrderThenTheRest) {
  struct Case {
    const char* name;
    int windows;
    uint64_t group_size;
    std::vector<std::vector<double>> groups;
  };
  const Case cases[] = {
      {"no windows, no group", 0, 3, {}},
      {"fewer than a group: the rest alone", 2, 3, {{0, 1}}},
      {"exactly one group, no empty rest", 3, 3, {{0, 1, 2}}},
      {"seven in threes", 7, 3, {{0, 1, 2}, {3, 4, 5}, {6}}},
      {"size 1: a group a window", 2, 1, {{0}, {1}}},
      {"size 0 is read as 1", 2, 0, {{0}, {1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(starts(group_windows(windows(c.windows), c.group_size)), c.groups) << c.name;
  }
}

TEST(WindowGroups, ClosesAGroupTheMomentItIsFull) {
  WindowGroups groups(2);
  EXPECT_FALSE(groups.open());
  EXPECT_FALSE(groups.add());
  EXPECT_TRUE(groups.open());
  EXPECT_TRUE(groups.add());
  EXPECT_FALSE(groups.open());
  // The count restarted when the group closed, so this add is again the first of two.
  EXPECT_FALSE(groups.add());
  EXPECT_TRUE(groups.add());
}

}  // namespace
