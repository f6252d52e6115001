// The descriptor owners on real descriptors, and the one retry policy.
#include "process/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
bool closes_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool readable(int fd) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, 0) == 1;
}

TEST(UniqueFd, ClosesOnceWhateverOwnsIt) {
  const int raw = ::dup(STDERR_FILENO);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first) << "the moved-from owner still holds it";
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw)) << "not closed by its last owner";

  const int replaced = ::dup(STDERR_FILENO);
  const int kept = ::dup(STDERR_FILENO);
  UniqueFd owner(replaced);
  owner.reset(kept);
  EXPECT_FALSE(is_open(replaced)) << "reset keeps the old descriptor open";
  EXPECT_EQ(owner.get(), kept);
  owner.reset();
  EXPECT_FALSE(is_open(kept));
  EXPECT_FALSE(owner);
}

TEST(Pipe, CarriesBytesAndClosesOnExec) {
  const Pipe pipe = Pipe::create().value();
  EXPECT_TRUE(closes_on_exec(pipe.read_end.get()));
  EXPECT_TRUE(closes_on_exec(pipe.write_end.get()));
  ASSERT_EQ(::write(pipe.write_end.get(), "ab", 2), 2);
  char bytes[2] = {};
  ASSERT_EQ(::read(pipe.read_end.get(), bytes, 2), 2);
  EXPECT_EQ(std::string(bytes, 2), "ab");
}

// More than a pipe holds, so that the writes come back partial.
TEST(WriteAll, WritesTheBufferWholeOrSaysWhyNot) {
  Pipe pipe = Pipe::create().value();
  const std::string data(1 << 20, 'x');
  std::string read_back;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe.read_end.get(), buffer, sizeof buffer)) > 0) {
      read_back.append(buffer, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(write_all(pipe.write_end.get(), data), 0);
  pipe.write_end.reset();
  reader.join();
  EXPECT_EQ(read_back.size(), data.size()) << "not written whole";

  EXPECT_EQ(write_all(pipe.read_end.get(), "ab"), EBADF) << "a failed write taken for done";
  EXPECT_EQ(write_all(-1, ""), 0) << "nothing to write is written";
}

TEST(EventFd, ReadableFromASignalUntilDrained) {
  const EventFd event = EventFd::create().value();
  EXPECT_TRUE(closes_on_exec(event.get()));
  EXPECT_NE(::fcntl(event.get(), F_GETFL) & O_NONBLOCK, 0) << "a drain could block";
  EXPECT_FALSE(readable(event.get()));
  event.drain();  // nothing signalled: returns at once
  EXPECT_FALSE(readable(event.get()));
  // Signals that come before a drain are taken by that one drain.
  event.signal();
  event.signal();
  event.signal();
  EXPECT_TRUE(readable(event.get()));
  event.drain();
  EXPECT_FALSE(readable(event.get())) << "one drain left a signal behind";
  event.signal();
  EXPECT_TRUE(readable(event.get())) << "a signal after a drain is lost";
}

TEST(RetryInterrupted, RepeatsOnlyAnInterruptedCall) {
  struct Case {
    const char* name;
    std::vector<int> errors;  // of each call in turn; 0: the call succeeds with 7
    int result;
    int error;
    size_t calls;
  };
  const Case cases[] = {
      {"success at once", {0}, 7, 0, 1},
      {"interrupted twice, then success", {EINTR, EINTR, 0}, 7, 0, 3},
      {"another failure is not repeated", {EIO, 0}, -1, EIO, 1},
      {"interrupted, then another failure", {EINTR, EAGAIN, 0}, -1, EAGAIN, 2},
  };
  for (const Case& c : cases) {
    size_t calls = 0;
    errno = 0;
    const int result = retry_interrupted([&] {
      const int error = c.errors[calls++];
      errno = error;
      return error == 0 ? 7 : -1;
    });
    EXPECT_EQ(result, c.result) << c.name;
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << c.name;
    }
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

}  // namespace
