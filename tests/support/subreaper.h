// The test process as the reaper of the orphans that its children leave, so
// that a test can wait for a grandchild and see how it ended.
#pragma once

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

class ScopedSubreaper {
 public:
  ScopedSubreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::abort();
  }
  ScopedSubreaper(const ScopedSubreaper&) = delete;
  ScopedSubreaper& operator=(const ScopedSubreaper&) = delete;
  ~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Waits for an orphan handed to this process to end and reaps it; its wait
// status, or -1 when it is not a child of this process.
inline int reap_orphan(pid_t pid) {
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return waited == pid ? status : -1;
}
