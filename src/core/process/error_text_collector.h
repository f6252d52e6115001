// A thread that reads a child's standard error to its end and keeps it as
// UTF-8 text, so the child never stalls on a full pipe while another thread
// reads its standard output. Started, joined and detached by one owning
// thread; the collecting thread touches only its own descriptor and text.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "process/descriptors.h"

class ErrorTextCollector {
 public:
  // Reads until end of file or a read error (ignored), retrying interrupted
  // reads, then closes the descriptor. Invalid UTF-8 sequences in what was
  // read become U+FFFD. A thread that cannot start ends the process.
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
