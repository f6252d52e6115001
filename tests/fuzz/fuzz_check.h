// The fuzz targets' failure report: what broke and the values involved, on
// standard error, then abort so that libFuzzer (or the replay) stops on the
// input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

[[noreturn]] inline void fuzz_failure(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline void fuzz_check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fuzz_failure(what, detail);
}
