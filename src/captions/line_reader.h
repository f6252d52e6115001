// Splits what a descriptor delivers into lines, handing each over as soon as
// its line feed has arrived. Owned by the one thread that reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "run_error.h"

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed, or nothing at the end of input.
  // A last line without a line feed comes with *complete false. Blocks until
  // a whole line is there, so a pipe's lines come as its writer writes them.
  [[nodiscard]] Result<std::optional<std::string_view>> next(bool* complete);

  // The number of the line that next returned last, from 1.
  size_t line_number() const { return line_number_; }

 private:
  int fd_;
  std::string buffer_;
  size_t begin_ = 0;    // where the next line starts in buffer_
  size_t scanned_ = 0;  // buffer_ up to here holds no line feed after begin_
  bool at_end_ = false;
  size_t line_number_ = 0;
};
