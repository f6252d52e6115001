#include "audio/window_cutter.h"

#include <algorithm>
#include <cmath>
#include <limits>

uint64_t sample_index_at(double start_seconds) {
  const double index = std::round(start_seconds * static_cast<double>(kSamplesPerSecond));
  // Written so that NaN fails the comparison and lands on 0.
  if (!(index > 0.0)) return 0;
  // 2^64 is exact in double; anything from it up does not fit.
  if (index >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(index);
}

uint64_t find_cut(std::span<const float> buffer, uint64_t min_len, uint64_t max_len) {
  float best = std::numeric_limits<float>::max();
  uint64_t cut = max_len;
  max_len = std::min<uint64_t>(max_len, buffer.size());
  for (uint64_t first = min_len; first + kFrameSamples <= max_len; first += kFrameSamples) {
    // Single precision in sample order, so that every build picks the same frame.
    float energy = 0.0f;
    for (const float sample : buffer.subspan(first, kFrameSamples)) energy += sample * sample;
    if (energy < best) {
      best = energy;
      cut = first + kCutOffsetSamples;
    }
  }
  return cut;
}

WindowCutter::WindowCutter(double start_seconds) : consumed_(sample_index_at(start_seconds)) {
  buffer_.reserve(kBufferReserveSamples);
}

std::vector<Window> WindowCutter::push(std::span<const float> chunk) {
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  std::vector<Window> windows;
  while (buffer_.size() >= kMaxWindowSamples) windows.push_back(take(find_cut(buffer_)));
  return windows;
}

Window WindowCutter::take(uint64_t n) {
  n = std::min<uint64_t>(n, buffer_.size());
  const auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(n);
  Window window{SampleBuffer(buffer_.begin(), end),
                static_cast<double>(consumed_) / static_cast<double>(kSamplesPerSecond)};
  buffer_.erase(buffer_.begin(), end);
  // Saturates rather than wrapping for an offset near the end of the time line.
  consumed_ = n > std::numeric_limits<uint64_t>::max() - consumed_
                  ? std::numeric_limits<uint64_t>::max()
                  : consumed_ + n;
  return window;
}

std::optional<Window> WindowCutter::finish() {
  std::optional<Window> last;
  if (buffer_.size() >= kMinLastWindowSamples) last = take(buffer_.size());
  buffer_.clear();
  return last;
}
