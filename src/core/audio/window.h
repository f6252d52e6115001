// Samples and the windows cut from them. Plain values.
#pragma once

#include <cstdint>
#include <vector>

// One channel, 16000 samples a second, each a signed 16-bit value x 2^-15.
using SampleBuffer = std::vector<float>;

inline constexpr uint64_t kSamplesPerSecond = 16000;

struct Window {
  SampleBuffer samples;  // exactly the window's samples
  double start = 0.0;    // seconds on the input's time line of its first sample
};
