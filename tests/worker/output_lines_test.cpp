/*
 * Checks the lines written to a C stream, byte for byte and with their final line feed, and the
 * error reported when nobody reads them any more. The successful cases write to a temporary file
 * and read it back, while the failing one writes to a pipe whose read end is closed.
 */
#include "output_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "process/descriptors.h"

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Everything written to a temporary file, read back from its start.
std::string contents(FILE* file) {
  // Besides moving to the start, this is the repositioning that C requires between writing to a
  // stream and reading from it.
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

TEST(WriteJsonLine, ReadyLine) {
  const File file(std::tmpfile());
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_json_line(JsonValue::object().set("ready", true), file.get()));
  EXPECT_EQ(contents(file.get()), "{\"ready\":true}\n");
}

// Here end belongs to the whole line and is independent of the words' own end times: the second
// row has 25.5 although its last word ends at 10.6.
struct TranscriptCase {
  const char* name;
  double end;
  std::vector<Word> words;
  const char* line;
};

const TranscriptCase kTranscriptCases[] = {
    {"no words", 30.0, {}, "{\"end\":30.0,\"words\":[]}\n"},
    {"two words",
     25.5,
     {{"hello", 10.0, 10.5}, {"world", 10.5, 10.6}},
     "{\"end\":25.5,\"words\":[{\"end\":10.5,\"start\":10.0,\"text\":\"hello\"},"
     "{\"end\":10.6,\"start\":10.5,\"text\":\"world\"}]}\n"},
    {"escaped text and long times",
     20.319999992847443,
     {{"a\"b\\c\td", 10.319999992847443, 20.319999992847443}},
     "{\"end\":20.319999992847443,\"words\":[{\"end\":20.319999992847443,"
     "\"start\":10.319999992847443,\"text\":\"a\\\"b\\\\c\\td\"}]}\n"},
};

TEST(WriteTranscriptLine, Lines) {
  for (const TranscriptCase& c : kTranscriptCases) {
    const File file(std::tmpfile());
    ASSERT_TRUE(file) << c.name;
    ASSERT_TRUE(write_transcript_line(c.end, c.words, file.get())) << c.name;
    EXPECT_EQ(contents(file.get()), c.line) << c.name;
  }
}

TEST(WriteJsonLine, ReaderGoneIsBrokenPipe) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  const File writer(fdopen(ends[1], "w"));
  ASSERT_TRUE(writer);
  // With the only read end closed, a write to the pipe fails with EPIPE.
  read_end.reset();
  // The process would otherwise die of the signal instead of seeing the error.
  const auto old_handler = signal(SIGPIPE, SIG_IGN);
  // The stream is buffered, so the error can show up in this status only if the line is flushed
  // before the call returns.
  const Status status = write_json_line(JsonValue::object().set("ready", true), writer.get());
  // Restored ahead of the assertions, as a failing ASSERT would return and leave the signal
  // ignored for later tests.
  signal(SIGPIPE, old_handler);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "Broken pipe (os error 32)");
}

}  // namespace
