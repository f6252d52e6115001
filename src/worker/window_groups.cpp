/*
 * Derives a group size from the schedule and cuts a run of windows by counting, with group_windows
 * using the same counter that can serve windows arriving one at a time.
 */
#include "window_groups.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

constexpr uint64_t kHandoffFactor = 3;

uint64_t saturating_multiply(uint64_t a, uint64_t b) {
  uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

}  // namespace

DecodeSchedule decode_schedule(ThreadPlan plan, uint64_t batch_size) {
  return {.workers = plan.workers, .batch = std::max<uint64_t>(batch_size, 1)};
}

uint64_t handoff_threshold(DecodeSchedule schedule) {
  // With 4 workers and batch 2 this is 3 x 4 x 2 = 24.
  return saturating_multiply(saturating_multiply(kHandoffFactor, schedule.workers), schedule.batch);
}

WindowGroups::WindowGroups(uint64_t group_size) : group_size_(std::max<uint64_t>(group_size, 1)) {}

bool WindowGroups::add() {
  if (++in_group_ < group_size_) return false;
  in_group_ = 0;
  return true;
}

std::vector<std::vector<Window>> group_windows(std::vector<Window> windows, uint64_t group_size) {
  WindowGroups groups(group_size);
  std::vector<std::vector<Window>> all;
  bool start_group = true;
  for (Window& window : windows) {
    if (start_group) all.emplace_back();
    all.back().push_back(std::move(window));
    // Opening a group is left to the next window, so 4 windows in groups of 2 leave no empty third
    // group.
    start_group = groups.add();
  }
  return all;
}
