// Reading back what a process wrote to a memory file.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

// Everything in the file from its start, read without moving the offset that
// its writers share.
inline std::string text_from_start(int fd) {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}
