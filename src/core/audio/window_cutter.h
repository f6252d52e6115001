// Cuts the delivered sample stream into windows of 20 to 30 seconds, each cut
// at the quietest 20 ms in between. Used on the driver's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/window.h"

inline constexpr uint64_t kMinWindowSamples = 20 * kSamplesPerSecond;  // where the search begins
inline constexpr uint64_t kMaxWindowSamples = 30 * kSamplesPerSecond;  // buffer length that cuts
inline constexpr uint64_t kBufferReserveSamples = 2 * kMaxWindowSamples;
inline constexpr uint64_t kFrameSamples = kSamplesPerSecond / 50;          // 20 ms
inline constexpr uint64_t kCutOffsetSamples = kFrameSamples / 2;           // the frame's middle
inline constexpr uint64_t kMinLastWindowSamples = kSamplesPerSecond / 10;  // 0.1 s
static_assert(kMinWindowSamples == 320000 && kMaxWindowSamples == 480000 && kFrameSamples == 320 &&
              kMinLastWindowSamples == 1600);

// The index on the input's time line of the sample at start_seconds: rounded
// half away from zero, NaN and negatives give 0, huge values saturate.
uint64_t sample_index_at(double start_seconds);

// Where to cut a buffer of at least max_len samples: the middle of the frame
// with the lowest energy among the whole frames in [min_len, max_len), the
// earlier one on ties; max_len when no frame has an energy below the largest
// finite float (NaN never wins).
uint64_t find_cut(std::span<const float> buffer, uint64_t min_len = kMinWindowSamples,
                  uint64_t max_len = kMaxWindowSamples);

class WindowCutter {
 public:
  explicit WindowCutter(double start_seconds);

  // Appends the chunk and returns the windows it completed, oldest first.
  std::vector<Window> push(std::span<const float> chunk);

  // The remainder as a last window when it is long enough; the cutter is
  // empty afterwards.
  std::optional<Window> finish();

  // Views for the tests and the fuzz target, which check from outside that
  // every sample is either cut or held, and where on the time line the next
  // window begins; nothing in the program reads them.
  uint64_t consumed() const { return consumed_; }
  uint64_t buffered() const { return buffer_.size(); }

 private:
  // The first n buffered samples (at most what is buffered) as a window.
  Window take(uint64_t n);

  SampleBuffer buffer_;
  uint64_t consumed_;
};
