// The parsed command line and its parser. Built once by the driver on the
// main thread; a plain value afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "asr/provider.h"
#include "run_error.h"

struct Options {
  std::string model_dir;
  std::string ffmpeg_program;
  std::string audio_file;
  double start_seconds = 0.0;
  uint64_t batch_size = 1;
  Provider provider = Provider::kCpu;
};

// The arguments after the program name into complete Options, or the first
// error found walking them left to right. No side effects.
[[nodiscard]] Result<Options> parse_options(std::span<const std::string> arguments);
