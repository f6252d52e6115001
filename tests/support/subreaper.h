// The test process as the reaper of the orphans that its children leave, so
// that a test can wait for a grandchild and see how it ended.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

class ScopedSubreaper {
 public:
  ScopedSubreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::abort();
  }
  ScopedSubreaper(const ScopedSubreaper&) = delete;
  ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;
  ~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Waits at most `time` for a child, or an orphan handed to this process, to
// end and reaps it: its wait status, -1 when it is not a child of this process, or nullopt
// when it was still running then, after which it is killed and reaped, so
// that it outlives no test.
inline std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds time) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  int status = 0;
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return status;
    if (waited < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

// Long enough for a killed orphan to be handed over and reaped, however
// busy the machine.
constexpr std::chrono::seconds kOrphanEndTime{5};
