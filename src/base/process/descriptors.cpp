#include "process/descriptors.h"

#include <fcntl.h>
#include <sys/eventfd.h>

#include <cstdint>

int write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t written =
        retry_interrupted([&] { return ::write(fd, data.data(), data.size()); });
    if (written < 0) return errno;
    if (written == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

Result<Pipe> Pipe::create() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(RunError::system(errno));
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

Result<EventFd> EventFd::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(RunError::system(errno));
  return EventFd(UniqueFd(fd));
}

// Neither call can fail in a way that matters: the counter cannot overflow
// from one signal per decoded group, an empty counter is already drained,
// and a non-blocking eventfd is never interrupted.
void EventFd::signal() const noexcept {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

void EventFd::drain() const noexcept {
  uint64_t count;
  [[maybe_unused]] const ssize_t read = ::read(fd_.get(), &count, sizeof count);
}
