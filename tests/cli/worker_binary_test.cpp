// The real program: its report on standard error, its silence on standard
// output and its exit status, also when started with a standard descriptor
// closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "unique_fd.h"

extern char** environ;

namespace {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the raw wait status
};

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Runs the program with the arguments, its standard output and error on
// pipes except for the descriptor closed_fd (-1 for none), which it gets
// closed.
Outcome run_worker(const std::vector<std::string>& arguments, int closed_fd = -1) {
  int out_ends[2], err_ends[2];
  if (pipe2(out_ends, O_CLOEXEC) != 0 || pipe2(err_ends, O_CLOEXEC) != 0) return {};
  UniqueFd out_read(out_ends[0]), out_write(out_ends[1]);
  UniqueFd err_read(err_ends[0]), err_write(err_ends[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (closed_fd != 1) posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  if (closed_fd != 2) posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  if (closed_fd >= 0) posix_spawn_file_actions_addclose(&actions, closed_fd);

  std::vector<std::string> texts = {WORKER_BINARY};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, WORKER_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out_write.reset();
  err_write.reset();
  Outcome outcome;
  if (rc != 0) return outcome;
  // The program writes little, so reading one pipe to its end first cannot block it.
  outcome.err = read_all(err_read.get());
  outcome.out = read_all(out_read.get());
  waitpid(pid, &outcome.status, 0);
  return outcome;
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
    const Outcome outcome = run_worker(c.arguments);
    EXPECT_EQ(outcome.err, c.report) << c.name;
    EXPECT_EQ(outcome.out, "") << c.name;
    ASSERT_TRUE(WIFEXITED(outcome.status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(outcome.status), 1) << c.name;
  }
}

TEST(WorkerBinary, StartsWithAStandardDescriptorClosed) {
  for (const int fd : {0, 1, 2}) {
    const Outcome outcome = run_worker({}, fd);
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "fd " << fd;
    EXPECT_EQ(WEXITSTATUS(outcome.status), 1) << "fd " << fd;
    EXPECT_EQ(outcome.err, fd == 2 ? "" : "error: --model is required\n") << "fd " << fd;
    EXPECT_EQ(outcome.out, "") << "fd " << fd;
  }
}

}  // namespace
