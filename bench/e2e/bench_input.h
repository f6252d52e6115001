// What the bench programs share: the windows of a file of raw samples, cut
// as the worker cuts them, and counts read in the worker's grammar.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/window.h"
#include "run_error.h"

// Every window of a file of raw 16 kHz s16le samples, cut by the worker's cutter.
Result<std::vector<Window>> cut_file(const char* path);

// A whole count of at least 1, in the worker's grammar for numbers (a
// leading "+" and leading zeros allowed).
std::optional<uint64_t> read_count(std::string_view text);
