#include "startup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Exit codes of the child, one per check that failed.
enum ChildResult { kOk = 0, kStillClosed = 10, kNotDevNull = 11, kSignalNotIgnored = 12 };

int prepare_with_closed(int fd) {
  close(fd);
  prepare_process();
  char target[64] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (readlink(link.c_str(), target, sizeof target - 1) < 0) return kStillClosed;
  if (std::string(target) != "/dev/null") return kNotDevNull;
  struct sigaction action = {};
  sigaction(SIGPIPE, nullptr, &action);
  if (action.sa_handler != SIG_IGN) return kSignalNotIgnored;
  return kOk;
}

// The preparation changes the process, so it runs in a child of its own.
TEST(PrepareProcess, ReopensClosedDescriptorOnDevNullAndIgnoresBrokenPipe) {
  for (const int fd : {0, 1, 2}) {
    // Buffered output would otherwise be written a second time by the child.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(prepare_with_closed(fd));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "fd " << fd;
    EXPECT_EQ(WEXITSTATUS(status), kOk) << "fd " << fd;
  }
}

// Minor page faults of filling and freeing a group of nine 30 s windows.
long window_group_faults() {
  rusage before = {};
  getrusage(RUSAGE_SELF, &before);
  {
    std::vector<std::vector<float>> group;
    for (int i = 0; i < 9; ++i) group.emplace_back(479840 - 1000 * i, 0.5f);
  }
  rusage after = {};
  getrusage(RUSAGE_SELF, &after);
  return after.ru_minflt - before.ru_minflt;
}

TEST(PrepareProcess, KeepsFreedWindowsForTheNextGroup) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring an allocator of their own";
#endif
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    prepare_process();
    window_group_faults();
    // Mapped afresh, the group's 17 MB would fault in over 4000 pages.
    _exit(window_group_faults() < 100 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
