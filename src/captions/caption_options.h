// The command line of worker-captions. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cue_options.h"
#include "run_error.h"

enum class CaptionFormat { kSrt, kVtt, kText };

struct CaptionOptions {
  CaptionFormat format = CaptionFormat::kSrt;
  CueOptions cues;
  bool word_times = false;
  bool help = false;
  bool version = false;
  std::string input = "-";  // "-" for standard input
};

// The arguments after the program's name; an error is a usage error.
[[nodiscard]] Result<CaptionOptions> parse_caption_options(const std::vector<std::string>& args);

// What --help prints.
std::string_view caption_help();

// What --version prints: the name and the project's version, one line.
std::string_view caption_version();
