// The owners of file descriptors: one descriptor, the two ends of a pipe, an
// eventfd that one thread signals to wake another in poll; the one way
// system calls here are repeated when a signal interrupts them, and the one
// loop that writes a buffer whole.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "run_error.h"

// Owner of one file descriptor; -1 means none. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // close is never retried: on Linux the descriptor is gone even when it fails.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The one policy for a system call that a signal interrupts: make it again
// for as long as it fails with EINTR, and return its first other result,
// errno as the call left it. Every blocking call here goes through it, also
// where no handler is installed: a handler a library or a later change adds
// must not turn an interruption into a failed run. Only system calls: safe
// in a forked child.
template <class Call>
auto retry_interrupted(Call call) noexcept -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

// Writes all of data to fd, however many writes it takes. 0 once it is all
// written, else the errno of the write that failed (EIO for one that wrote
// nothing). Only system calls and no allocation: safe in _Exit and in a
// forked child.
[[nodiscard]] int write_all(int fd, std::string_view data) noexcept;

// A pipe as the owners of its two ends, both opened close-on-exec.
// Plain owner; whichever thread holds an end may use and release it.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;

  [[nodiscard]] static Result<Pipe> create();
};

// An eventfd: readable from a signal until it is drained, for poll beside
// other descriptors. Created and destroyed by one thread; any thread may
// signal or drain it meanwhile.
class EventFd {
 public:
  // Non-blocking and close-on-exec; the system error when none can be made.
  [[nodiscard]] static Result<EventFd> create();

  int get() const { return fd_.get(); }

  // Makes it readable until it is drained.
  void signal() const noexcept;

  // Makes it not readable again, whatever was signalled before.
  void drain() const noexcept;

 private:
  explicit EventFd(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};
