/*
 * Checks how plan_threads splits processors into decoding workers and engine threads, feeding it
 * made-up counts through a callback so that results don't depend on the machine.
 */
#include "thread_plan.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

struct PlanCase {
  const char* name;
  Provider provider;
  std::optional<uint64_t> available;
  uint64_t workers;
  uint64_t engine_threads;
};

// The counted CPU rows fit setting two processors aside and giving each worker four, with one to
// six workers: 25 leaves 23, so 5 workers. A lone worker takes all that is left, at least one: 9
// gives 7 threads.
const PlanCase kPlanCases[] = {
    {"1 processor", Provider::kCpu, 1, 1, 1},
    {"2 processors", Provider::kCpu, 2, 1, 1},
    {"3 processors", Provider::kCpu, 3, 1, 1},
    {"4 processors", Provider::kCpu, 4, 1, 2},
    {"9 processors", Provider::kCpu, 9, 1, 7},
    {"10 processors", Provider::kCpu, 10, 2, 4},
    {"14 processors", Provider::kCpu, 14, 3, 4},
    {"18 processors", Provider::kCpu, 18, 4, 4},
    {"25 processors", Provider::kCpu, 25, 5, 4},
    {"64 processors", Provider::kCpu, 64, 6, 4},
    {"undetermined", Provider::kCpu, std::nullopt, 1, 2},
    {"cuda on 64", Provider::kCuda, 64, 1, 2},
    {"cuda on 1", Provider::kCuda, 1, 1, 2},
    {"cuda undetermined", Provider::kCuda, std::nullopt, 1, 2},
};

TEST(PlanThreads, Table) {
  for (const PlanCase& c : kPlanCases) {
    const ThreadPlan plan = plan_threads(c.provider, 1, [&c] { return c.available; });
    // Workers are checked through the schedule they lead to, built with the same 1 passed above.
    EXPECT_EQ(plan.decoding, decode_schedule(c.workers, 1)) << c.name;
    EXPECT_EQ(plan.engine_threads, c.engine_threads) << c.name;
  }
}

TEST(PlanThreads, CountsProcessorsOnlyForTheCpu) {
  for (const Provider provider : {Provider::kCpu, Provider::kCuda}) {
    int counted = 0;
    (void)plan_threads(provider, 1, [&counted] {
      ++counted;
      return std::optional<uint64_t>(4);
    });
    // Exactly one call for the CPU, so counting twice fails too.
    EXPECT_EQ(counted, provider == Provider::kCpu ? 1 : 0) << provider_text(provider);
  }
}

}  // namespace
