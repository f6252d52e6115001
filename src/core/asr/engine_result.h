// One decoded stream's result as the engine reports it. read_result may be
// called from several threads at once, each with a stream of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/engine_functions.h"

// The text member must be there, a string, but nothing reads it: the words
// come from the tokens.
struct EngineResult {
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
