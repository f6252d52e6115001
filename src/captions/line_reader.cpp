/*
 * Reads a descriptor in chunks into one string and hands out lines as views into it. A call reads
 * only when no line feed is buffered past begin_. A view holds only until the next call, which may
 * erase or grow the buffer.
 */
#include "line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "process/descriptors.h"

namespace {
constexpr size_t kReadBytes = 64 * 1024;
}

Result<std::optional<std::string_view>> LineReader::next(bool* complete) {
  for (;;) {
    // Only what came since the last look can hold the line feed.
    const size_t feed = buffer_.find('\n', std::max(begin_, scanned_));
    if (feed != std::string::npos) {
      const std::string_view line(buffer_.data() + begin_, feed - begin_);
      begin_ = feed + 1;
      ++line_number_;
      *complete = true;
      return line;
    }
    scanned_ = buffer_.size();
    if (at_end_) {
      if (begin_ == buffer_.size()) return std::nullopt;
      const std::string_view line(buffer_.data() + begin_, buffer_.size() - begin_);
      begin_ = buffer_.size();
      ++line_number_;
      *complete = false;
      return line;
    }
    // Keep only the unfinished line, so the buffer holds about one line.
    buffer_.erase(0, begin_);
    // The kept bytes move to the front and the mark moves with them: begin_ 100 and scanned_ 130
    // become 0 and 30.
    scanned_ -= begin_;
    begin_ = 0;
    const size_t old_size = buffer_.size();
    buffer_.resize(old_size + kReadBytes);
    const ssize_t got =
        retry_interrupted([&] { return ::read(fd_, buffer_.data() + old_size, kReadBytes); });
    if (got < 0) {
      // Taken before other calls can change errno.
      const int error = errno;
      buffer_.resize(old_size);
      return fail(RunError::system(error));
    }
    buffer_.resize(old_size + static_cast<size_t>(got));
    if (got == 0) at_end_ = true;
  }
}
