// Samples and the windows cut from them: the type handed from audio input to
// recognition. Plain values.
#pragma once

#include <cstdint>
#include <vector>

// One channel, kSamplesPerSecond samples a second, each a signed 16-bit value
// x 2^-15.
using SampleBuffer = std::vector<float>;

// The rate ffmpeg is asked for and the engine is told; every time on the
// input's time line is a sample index divided by it.
inline constexpr uint64_t kSamplesPerSecond = 16000;

struct Window {
  SampleBuffer samples;  // exactly the window's samples
  double start = 0.0;    // seconds on the input's time line of its first sample
};

// Where the window ends on the input's time line, in seconds.
inline double window_end_seconds(const Window& window) {
  return window.start +
         static_cast<double>(window.samples.size()) / static_cast<double>(kSamplesPerSecond);
}
