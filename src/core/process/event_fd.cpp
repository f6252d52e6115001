#include "process/event_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

Result<UniqueFd> create_event_fd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(RunError::system(errno));
  return UniqueFd(fd);
}

// Neither call can fail in a way that matters: the counter cannot overflow
// from one signal per decoded group, and an empty counter is already drained.
void signal_event(int fd) noexcept {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void drain_event(int fd) noexcept {
  uint64_t count;
  [[maybe_unused]] const ssize_t read = ::read(fd, &count, sizeof count);
}
