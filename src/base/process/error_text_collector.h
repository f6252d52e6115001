// A thread that reads a child's standard error to its end and keeps it as
// UTF-8 text, so the child never stalls on a full pipe while another thread
// reads its standard output; and the bounded keeping of that text, so that a
// child that writes without end cannot make the program grow without end.
// Started, joined and detached by one owning thread; the collecting thread
// touches only its own descriptor and text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "process/descriptors.h"

// The most of a child's error text kept whole; a longer text keeps its
// first kErrorTextHeadBytes and its last kErrorTextTailBytes.
inline constexpr size_t kErrorTextHeadBytes = 32 * 1024;
inline constexpr size_t kErrorTextTailBytes = 32 * 1024;
inline constexpr size_t kErrorTextBytes = kErrorTextHeadBytes + kErrorTextTailBytes;

// The bytes of a stream fed in pieces, kept in bounded memory: all of them up
// to kErrorTextBytes, else the start and the end. One thread at a time.
class BoundedErrorText {
 public:
  void append(std::string_view bytes);

  // The text, with each invalid UTF-8 sequence replaced by U+FFFD. A stream
  // longer than kErrorTextBytes gives its start, a line
  // "[... N bytes left out ...]" and its end, each cut moved off any
  // multibyte sequence that it would split, so no valid one is lost.
  std::string text() const;

 private:
  std::string head_;  // the first bytes, up to kErrorTextHeadBytes
  std::string tail_;  // what follows; its last kErrorTextTailBytes count
  size_t total_ = 0;
};

class ErrorTextCollector {
 public:
  // Reads until end of file or a read error (ignored), retrying interrupted
  // reads, then closes the descriptor. Keeps the text as BoundedErrorText
  // does. A thread that cannot start ends the process.
  explicit ErrorTextCollector(UniqueFd errors);

  ErrorTextCollector(ErrorTextCollector&&) noexcept = default;
  ErrorTextCollector& operator=(ErrorTextCollector&&) = delete;
  ErrorTextCollector(const ErrorTextCollector&) = delete;
  ErrorTextCollector& operator=(const ErrorTextCollector&) = delete;
  // Detaches a thread neither joined nor detached: joining here could wait
  // forever on a child that still holds the pipe.
  ~ErrorTextCollector();

  // Waits for the end of the text and takes it.
  std::string join();

  // Leaves the thread to finish on its own; its text is dropped.
  void detach();

 private:
  std::shared_ptr<std::string> text_;  // shared with the thread, which may outlive a detach
  std::thread thread_;
};
