/*
 * Builds the text of a fake ffmpeg script and parses the record the fake writes back. The
 * FakeScript methods each append one line and return the object for chaining; nothing reaches the
 * disk until write_to. FakeRecord::read splits the recorded lines into a key and a value.
 */
#include "fake_ffmpeg_script.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

std::string hex(const std::string& bytes) {
  std::string text;
  // Unsigned, so that a byte such as 0xFF prints as "FF" and is not sign-extended to eight digits.
  for (unsigned char b : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

int number(std::string_view text) {
  // Stays -1 when the text does not start with a number.
  int value = -1;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

FakeScript& FakeScript::record(const std::filesystem::path& file) {
  // The fake reads the path up to the next white space, so it must not contain any.
  text_ += "record " + file.string() + "\n";
  return *this;
}

FakeScript& FakeScript::out(size_t write_size, const std::vector<uint8_t>& bytes) {
  // write_size must be above 0: the fake advances through the bytes by that amount.
  text_ += "out " + std::to_string(write_size) + " " +
           hex(std::string(bytes.begin(), bytes.end())) + "\n";
  return *this;
}

FakeScript& FakeScript::err(const std::string& bytes) {
  text_ += "err " + hex(bytes) + "\n";
  return *this;
}

FakeScript& FakeScript::both(size_t rounds, size_t out_bytes, size_t err_bytes) {
  text_ += "both " + std::to_string(rounds) + " " + std::to_string(out_bytes) + " " +
           std::to_string(err_bytes) + "\n";
  return *this;
}

FakeScript& FakeScript::exit(int status) {
  text_ += "exit " + std::to_string(status) + "\n";
  return *this;
}

FakeScript& FakeScript::signal(int number) {
  text_ += "signal " + std::to_string(number) + "\n";
  return *this;
}

FakeScript& FakeScript::forever() {
  text_ += "forever\n";
  return *this;
}

// The temporary stream is closed at the end of the statement, so a child started next finds the
// whole script.
void FakeScript::write_to(const std::filesystem::path& file) const { std::ofstream(file) << text_; }

FakeRecord FakeRecord::read(const std::filesystem::path& file) {
  // A missing file yields this default record, whose pid of -1 tells a test that nothing was
  // recorded.
  FakeRecord record;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // Only the first space separates, so an argument that has spaces itself stays whole.
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "arg") {
      record.arguments.push_back(value);
    } else if (key == "cwd") {
      record.working_directory = value;
    } else if (key == "fd") {
      const size_t gap = value.find(' ');
      record.descriptors[number(value.substr(0, gap))] = value.substr(gap + 1);
    } else if (key == "sigpipe") {
      record.pipe_signal = value;
    } else if (key == "pid") {
      record.pid = number(value);
    } else if (key == "input_exists") {
      record.input_exists = value == "1";
    }
  }
  return record;
}
