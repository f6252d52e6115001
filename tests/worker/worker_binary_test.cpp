// The real program: its report on standard error, its silence on standard
// output and its exit status, also when started with a standard descriptor
// closed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

// Runs the program with the arguments; closed_fd (-1 for none) is a standard
// descriptor it starts without.
ProgramRun run_worker(const std::vector<std::string>& arguments, int closed_fd = -1) {
  std::vector<std::string> args = {WORKER_BINARY};
  args.insert(args.end(), arguments.begin(), arguments.end());
  RunSettings settings;
  settings.closed_fd = closed_fd;
  return run_program(args, settings);
}

struct Case {
  const char* name;
  std::vector<std::string> arguments;
  const char* report;
};

const Case kCases[] = {
    {"no arguments", {}, "error: --model is required\n"},
    {"unknown option", {"--help"}, "error: unexpected argument --help\n"},
    {"bad batch", {"--batch", "4x"}, "error: --batch: invalid digit found in string\n"},
    {"empty start", {"--start", ""}, "error: --start: cannot parse float from empty string\n"},
    {"provider", {"--provider", "CPU"}, "error: unknown provider Some(\"CPU\")\n"},
    {"no audio file", {"--model", "m", "--ffmpeg", "ff"}, "error: an audio file is required\n"},
};

TEST(WorkerBinary, ReportsOptionErrors) {
  for (const Case& c : kCases) {
    const ProgramRun outcome = run_worker(c.arguments);
    EXPECT_EQ(outcome.err, c.report) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
    ASSERT_TRUE(WIFEXITED(outcome.wait_status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 1) << c.name;
  }
}

TEST(WorkerBinary, StartsWithAStandardDescriptorClosed) {
  for (const int fd : {0, 1, 2}) {
    const ProgramRun outcome = run_worker({}, fd);
    ASSERT_TRUE(WIFEXITED(outcome.wait_status)) << "fd " << fd;
    EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 1) << "fd " << fd;
    EXPECT_EQ(outcome.err, fd == 2 ? "" : "error: --model is required\n") << "fd " << fd;
    EXPECT_EQ(outcome.out, "") << "fd " << fd;
  }
}

}  // namespace
