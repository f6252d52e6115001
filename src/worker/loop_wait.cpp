#include "loop_wait.h"

#include <poll.h>

#include <cerrno>

Result<Wake> wait_for_samples_or_groups(int samples_fd, const EventFd& groups_done) {
  // poll ignores an entry with a negative descriptor.
  pollfd fds[] = {{.fd = groups_done.get(), .events = POLLIN, .revents = 0},
                  {.fd = samples_fd, .events = POLLIN, .revents = 0}};
  // With no handler installed the kernel itself restarts a poll that a stop
  // and continue cut short; retried all the same, as every call here is.
  if (retry_interrupted([&] { return ::poll(fds, 2, -1); }) < 0) {
    return fail(RunError::system(errno));
  }
  if (fds[0].revents == 0) return Wake::kSamples;
  groups_done.drain();
  return Wake::kGroupsDone;
}
