// One decoded stream's result as the engine reports it. read_result may be
// called from several threads at once, each with a stream of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/engine_functions.h"

struct EngineResult {
  std::string text;
  std::vector<std::string> tokens;
  std::optional<std::vector<float>> timestamps;  // seconds from the window's first sample
  std::optional<std::vector<float>> durations;
  friend bool operator==(const EngineResult&, const EngineResult&) = default;
};

// The stream's result, or nothing when the engine gives none or an unreadable
// one. Hands the engine's text back exactly once for every non-null text.
std::optional<EngineResult> read_result(const EngineFunctions& engine,
                                        const SherpaOnnxOfflineStream* stream);

// The strict reading of one result text (already valid UTF-8).
std::optional<EngineResult> parse_result(std::string_view text);

// nlohmann-json refuses two forms of valid JSON: a number too large for a
// double and an escaped UTF-16 surrogate that is not half of a pair. The text
// with each rewritten to a form it reads to the same record, or nothing when
// there is none: such a number becomes 1e308 or -1e308 (as infinite as a
// 32-bit float), such a surrogate \ufffd. parse_result reads through this.
std::optional<std::string> rewrite_for_json_library(std::string_view text);
