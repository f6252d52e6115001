/*
 * Checks how a processor count follows from control-group quotas, the affinity mask and the online
 * count. Each table row is laid out as files and folders in a scratch tree, and
 * available_processors then gets that tree's root, the membership text and the two counts as
 * arguments instead of reading them from the host. The last test hands one such count on to
 * plan_threads, tying the quota arithmetic to the thread plan it leads to.
 */
#include "available_processors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "thread_plan.h"

namespace fs = std::filesystem;

namespace {

// A control-group tree in a temporary folder, removed at the end.
class FakeCgroupTree {
 public:
  const fs::path& root() const { return dir_.path(); }

  // Writes a control file, creating its folders.
  void write(const std::string& relative, const std::string& text) const {
    const fs::path path = root() / relative;
    // An ofstream creates the file but not the folders above it, so they have to exist before it
    // opens.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
  }
  void folder(const std::string& relative) const { fs::create_directories(root() / relative); }

 private:
  ScratchDir dir_{"cgroup-test"};
};

struct File {
  std::string path;
  std::string text;
};

// One tree with the answer it must give. An empty affinity or online means that count could not be
// read, and an empty available means the result must stay undetermined, not fall back to some
// number.
struct TreeCase {
  const char* name;
  std::vector<File> files;
  std::vector<std::string> folders;
  std::string self_cgroup;
  std::optional<uint64_t> affinity;
  std::optional<uint64_t> online;
  std::optional<uint64_t> available;
};

// The v2 form of /proc/self/cgroup: hierarchy 0, an empty controller list, then the group's path.
const std::string kV2 = "0::/app/job\n";
// The v1 form has a line per hierarchy. The memory line names a different group, so a row can put
// a quota there and show that only the cpu line is followed.
const std::string kV1 = "5:cpu,cpuacct:/app/job\n3:memory:/other\n";

// A quota is divided by its period and rounded down, but never below one: 250000 / 100000 gives 2
// and 50000 / 100000 gives 1. The smallest limit on the way up to the root then caps the mask, so
// 8 and 3 on 64 give 3, while 16 on a mask of 8 stays 8. A mask of zero counts as unreadable and
// yields to the online count. A quota alone, with neither count known, determines nothing.
const TreeCase kTreeCases[] = {
    {"v2 quota of 2.5 on 64", {{"app/job/cpu.max", "250000 100000"}}, {}, kV2, 64, 64, 2},
    {"v2 max is no limit", {{"app/job/cpu.max", "max 100000"}}, {}, kV2, 64, 64, 64},
    {"v2 quota below one processor counts one",
     {{"app/job/cpu.max", "50000 100000"}},
     {},
     kV2,
     64,
     64,
     1},
    {"v2 quota above the mask", {{"app/job/cpu.max", "1600000 100000"}}, {}, kV2, 8, 8, 8},
    {"v2 tighter ancestor wins",
     {{"app/job/cpu.max", "800000 100000"}, {"app/cpu.max", "300000 100000"}},
     {},
     kV2,
     64,
     64,
     3},
    {"v2 tighter group wins over ancestor",
     {{"app/job/cpu.max", "300000 100000"}, {"app/cpu.max", "max 100000"}},
     {},
     kV2,
     64,
     64,
     3},
    {"v2 limit at the tree's root", {{"cpu.max", "400000 100000"}}, {"app/job"}, kV2, 64, 64, 4},
    {"v2 under unified in a hybrid tree",
     {{"unified/app/job/cpu.max", "200000 100000"}},
     {},
     kV2,
     64,
     64,
     2},
    {"v2 path seen from inside a namespace",
     {{"job/cpu.max", "500000 100000"}},
     {},
     kV2,
     64,
     64,
     5},
    {"v1 quota of 2.5 on 64",
     {{"cpu,cpuacct/app/job/cpu.cfs_quota_us", "250000"},
      {"cpu,cpuacct/app/job/cpu.cfs_period_us", "100000"}},
     {},
     kV1,
     64,
     64,
     2},
    {"v1 minus one is no limit",
     {{"cpu,cpuacct/app/job/cpu.cfs_quota_us", "-1"},
      {"cpu,cpuacct/app/job/cpu.cfs_period_us", "100000"}},
     {},
     kV1,
     64,
     64,
     64},
    {"v1 tighter ancestor wins",
     {{"cpu,cpuacct/app/job/cpu.cfs_quota_us", "-1"},
      {"cpu,cpuacct/app/job/cpu.cfs_period_us", "100000"},
      {"cpu,cpuacct/app/cpu.cfs_quota_us", "600000"},
      {"cpu,cpuacct/app/cpu.cfs_period_us", "100000"}},
     {},
     kV1,
     64,
     64,
     6},
    {"v1 through the cpu folder",
     {{"cpu/app/job/cpu.cfs_quota_us", "300000"}, {"cpu/app/job/cpu.cfs_period_us", "100000"}},
     {},
     kV1,
     64,
     64,
     3},
    {"v1 and v2 together take the smaller",
     {{"cpu,cpuacct/app/job/cpu.cfs_quota_us", "500000"},
      {"cpu,cpuacct/app/job/cpu.cfs_period_us", "100000"},
      {"unified/app/job/cpu.max", "300000 100000"}},
     {},
     kV1 + kV2,
     64,
     64,
     3},
    {"v1 group of another controller ignored",
     {{"memory/other/cpu.cfs_quota_us", "100000"}, {"memory/other/cpu.cfs_period_us", "100000"}},
     {},
     kV1,
     64,
     64,
     64},
    {"no control files", {}, {"app/job"}, kV2, 12, 12, 12},
    {"empty cgroup text", {{"cpu.max", "100000 100000"}}, {}, "", 12, 12, 12},
    {"online count when the mask is unreadable",
     {{"app/job/cpu.max", "250000 100000"}},
     {},
     kV2,
     std::nullopt,
     64,
     2},
    {"online count when the mask is empty", {}, {}, kV2, 0, 7, 7},
    {"undetermined when nothing answers",
     {{"app/job/cpu.max", "250000 100000"}},
     {},
     kV2,
     std::nullopt,
     std::nullopt,
     std::nullopt},
    {"undetermined when online is zero", {}, {}, kV2, std::nullopt, 0, std::nullopt},
};

TEST(AvailableProcessors, FakeControlGroupTrees) {
  for (const TreeCase& c : kTreeCases) {
    // A new tree for each row, so that control files of an earlier row cannot limit a later one.
    const FakeCgroupTree tree;
    for (const File& file : c.files) tree.write(file.path, file.text);
    for (const std::string& folder : c.folders) tree.folder(folder);
    EXPECT_EQ(available_processors(tree.root(), c.self_cgroup, c.affinity, c.online), c.available)
        << c.name;
  }
}

// The quota of 2.5 reaches the planner as 2, and the plan must then be one decoding thread and one
// engine thread.
TEST(AvailableProcessors, QuotaOfTwoAndAHalfOn64GivesTheSmallestPlan) {
  const FakeCgroupTree tree;
  tree.write("app/job/cpu.max", "250000 100000");
  const auto available = available_processors(tree.root(), kV2, 64, 64);
  EXPECT_EQ(plan_threads(Provider::kCpu, 1, [&] { return available; }),
            (ThreadPlan{.decoding = decode_schedule(1, 1), .engine_threads = 1}));
}

}  // namespace
