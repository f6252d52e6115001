/*
 * Checks what is decided before ffmpeg starts: the text of the start offset, the argument list,
 * the directory part of a program path, and the working directory for the child. The first three
 * tests compare plain values; the last builds real directories, because that choice depends on
 * what exists on disk.
 */
#include "audio/ffmpeg_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "support/scratch_dir.h"

namespace {

TEST(FfmpegCommand, FormatsTheStartOffsetWithThreeDecimals) {
  struct Case {
    const char* name;
    double seconds;
    const char* text;
  };
  // Rounding works on the stored binary value. 0.0625 and 0.1875 are exact in binary, so they are
  // true ties and go to the even digit, 0.062 and 0.188. 1.0005 is stored slightly too low and
  // 2.0005 slightly too high, which gives 1.000 and 2.001.
  const Case cases[] = {
      {"zero", 0.0, "0.000"},
      {"rounded up", 12.3456, "12.346"},
      {"exact tie to even, down", 0.0625, "0.062"},
      {"exact tie to even, up", 0.1875, "0.188"},
      {"stored below the decimal tie", 1.0005, "1.000"},
      {"stored above the decimal tie", 2.0005, "2.001"},
      {"negative", -1.5, "-1.500"},
      {"negative zero keeps its sign", -0.0, "-0.000"},
      {"large, no exponent", 1e21, "1000000000000000000000.000"},
      {"not a number", std::nan(""), "NaN"},
      {"negative not a number", -std::nan(""), "NaN"},
      {"infinity", std::numeric_limits<double>::infinity(), "inf"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_start_offset(c.seconds), c.text) << c.name;
}

TEST(FfmpegCommand, ArgumentsSeekBeforeTheInputAndAskForRawMonoSamples) {
  // The order matters: ffmpeg applies -ss to the input whose -i follows it. Paths with spaces need
  // no quotes, as each argument is a string of its own.
  const std::vector<std::string> expected = {
      "/opt/ff mpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-ss",
      "-1.500",       "-i",       "in put.mkv",   "-vn",       "-ac",   "1",
      "-ar",          "16000",    "-f",           "s16le",     "pipe:1"};
  EXPECT_EQ(ffmpeg_arguments("/opt/ff mpeg", "in put.mkv", -1.5), expected);
}

TEST(FfmpegCommand, DirectoryPartDropsTheLastComponent) {
  struct Case {
    const char* path;
    const char* directory;
  };
  // An empty result means there is no directory to name, which differs from "/", the directory of
  // "/ffmpeg". Repeated and trailing slashes do not count as components.
  const Case cases[] = {
      {"ffmpeg", ""},
      {"/usr/bin/ffmpeg", "/usr/bin"},
      {"tools/ffmpeg", "tools"},
      {"./ffmpeg", "."},
      {"/ffmpeg", "/"},
      {"a//b", "a"},
      {"a/b/", "a"},
      {"/", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(directory_part(c.path), c.directory) << c.path;
}

TEST(FfmpegCommand, RunsInTheProgramsDirectoryOnlyWhenThatExists) {
  const ScratchDir scratch;
  const std::filesystem::path base = scratch.path();
  std::filesystem::create_directory(base / "tools");
  std::filesystem::create_directory_symlink(base / "tools", base / "link");
  std::ofstream(base / "file");
  struct Case {
    const char* name;
    std::string program;
    std::string directory;
  };
  // An empty directory means that none is chosen. The link is expected back as typed, not resolved
  // to tools.
  const Case cases[] = {
      {"bare name", "ffmpeg", ""},
      {"existing directory", (base / "tools/ffmpeg").string(), (base / "tools").string()},
      {"symbolic link to a directory", (base / "link/ffmpeg").string(), (base / "link").string()},
      {"missing directory", (base / "missing/ffmpeg").string(), ""},
      {"a file, not a directory", (base / "file/ffmpeg").string(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ffmpeg_working_directory(c.program), c.directory) << c.name;
    EXPECT_EQ(ffmpeg_command(c.program, "in.wav", 0).working_directory, c.directory) << c.name;
  }
}

}  // namespace
