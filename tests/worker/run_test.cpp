#include "run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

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

}  // namespace
