// Writing the fake ffmpeg's instructions and reading back what it recorded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// The instructions, built up one line at a time.
class FakeScript {
 public:
  FakeScript& record(const std::filesystem::path& file);
  // The bytes arrive in writes of write_size, each read on its own.
  FakeScript& out(size_t write_size, const std::vector<uint8_t>& bytes);
  FakeScript& err(const std::string& bytes);
  FakeScript& both(size_t rounds, size_t out_bytes, size_t err_bytes);
  FakeScript& exit(int status);
  FakeScript& signal(int number);
  FakeScript& forever();

  void write_to(const std::filesystem::path& file) const;

 private:
  std::string text_;
};

// What the fake saw when it ran "record".
struct FakeRecord {
  std::vector<std::string> arguments;
  std::string working_directory;
  std::map<int, std::string> descriptors;  // number -> what it is open on
  std::string pipe_signal;                 // "default" or "changed"
  pid_t pid = -1;
  bool input_exists = false;

  static FakeRecord read(const std::filesystem::path& file);
};
