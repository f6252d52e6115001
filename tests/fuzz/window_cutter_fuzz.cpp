// The window cutter on arbitrary chunk sizes and sample values, NaN and
// infinities included: windows are contiguous and hold exactly the samples
// pushed, in order; windows cut while reading are 20 to 30 s long, cut in
// the middle of the quietest frame; only a final remainder under 1600
// samples is dropped.
//
// Input: start_seconds (8 bytes), then chunks while bytes remain: a size (3
// bytes), a fill kind (1 byte) and the fill's bytes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/window_cutter.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace {

// Enough for a few cuts, one push making two, and still quick to run.
constexpr size_t kMaxChunkSamples = 500000;
constexpr size_t kMaxInputSamples = 1200000;
constexpr uint64_t kShortestCutWindow = kMinWindowSamples + kCutOffsetSamples;

std::vector<float> make_chunk(FuzzInput& input) {
  const auto low = input.raw<uint16_t>();
  const size_t size = std::min<size_t>(low | size_t{input.byte()} << 16, kMaxChunkSamples);
  std::vector<float> chunk(size);
  switch (input.byte() % 4) {
    case 0:  // digital silence
      break;
    case 1: {  // one value throughout, any bit pattern
      const auto value = input.raw<float>();
      std::ranges::fill(chunk, value);
      break;
    }
    case 2: {  // a short repeated pattern of any bit patterns
      std::vector<float> pattern(1 + input.byte() % 16);
      for (float& value : pattern) value = input.raw<float>();
      for (size_t i = 0; i < size; ++i) chunk[i] = pattern[i % pattern.size()];
      break;
    }
    default: {  // noise within [-1, 1] at a given loudness, as real audio
      uint32_t state = input.raw<uint32_t>() | 1;
      const float loudness = static_cast<float>(input.byte()) / 255.0f;
      for (float& value : chunk) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        value = loudness * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
      }
    }
  }
  return chunk;
}

uint64_t expected_first_index(double start_seconds) {
  const double index = start_seconds * static_cast<double>(kSamplesPerSecond);
  if (std::isnan(index) || index < 0.5) return 0;
  if (index >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  if (index >= 0x1p63) return static_cast<uint64_t>(index);  // integral up there
  return static_cast<uint64_t>(std::llround(index));
}

float frame_energy(std::span<const float> samples, uint64_t first) {
  float energy = 0.0f;
  for (uint64_t i = first; i < first + kFrameSamples; ++i) energy += samples[i] * samples[i];
  return energy;
}

// Bit for bit, so that NaNs compare too.
bool same_samples(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

// What the cutter should hold: the samples pushed and not yet in a window.
class Expected {
 public:
  explicit Expected(uint64_t first_index) : next_index_(first_index) {}

  void push(std::span<const float> chunk) { held_.insert(held_.end(), chunk.begin(), chunk.end()); }
  size_t held() const { return held_.size() - taken_; }
  std::span<const float> front() const { return std::span(held_).subspan(taken_); }

  void check_window(const Window& window, bool cut_while_reading) {
    const std::span<const float> buffer = front();
    const uint64_t n = window.samples.size();
    const std::string where =
        "window at sample " + std::to_string(next_index_) + ", " + std::to_string(n) + " samples";
    fuzz_check(n <= buffer.size() && same_samples(window.samples, buffer.first(n)),
               "a window holds the next samples pushed", where);
    fuzz_check(window.start == static_cast<double>(next_index_) / kSamplesPerSecond,
               "windows are contiguous", where);
    if (cut_while_reading) check_cut(buffer, n, where);
    taken_ += n;
    next_index_ = n > std::numeric_limits<uint64_t>::max() - next_index_
                      ? std::numeric_limits<uint64_t>::max()
                      : next_index_ + n;
    if (taken_ > kMaxWindowSamples) {
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(taken_));
      taken_ = 0;
    }
  }

 private:
  // The cut lies in the middle of the quietest frame of the search range,
  // the earliest of equals; with no energy below the largest float (NaN or
  // overflow everywhere) it lies at the range's end.
  static void check_cut(std::span<const float> buffer, uint64_t n, const std::string& where) {
    fuzz_check(buffer.size() >= kMaxWindowSamples, "a cut waits for 30 s of samples", where);
    fuzz_check(n >= kShortestCutWindow && n <= kMaxWindowSamples, "a cut window is 20 to 30 s",
               where);
    const float largest = std::numeric_limits<float>::max();
    const bool at_end = n == kMaxWindowSamples;
    fuzz_check(at_end || (n - kShortestCutWindow) % kFrameSamples == 0,
               "a cut lies in the middle of a frame", where);
    const float chosen = at_end ? largest : frame_energy(buffer, n - kCutOffsetSamples);
    fuzz_check(at_end || chosen < largest, "a cut frame has an energy below the largest float",
               where);
    bool within_unit = true;
    for (uint64_t first = kMinWindowSamples; first + kFrameSamples <= kMaxWindowSamples;
         first += kFrameSamples) {
      const float energy = frame_energy(buffer, first);
      const bool earlier = first + kCutOffsetSamples < n;
      fuzz_check(!(energy < chosen) && !(earlier && energy == chosen && !at_end),
                 "the cut is at the quietest frame, the earliest of equals", where);
      for (uint64_t i = first; i < first + kFrameSamples; ++i) {
        within_unit = within_unit && std::fabs(buffer[i]) <= 1.0f;
      }
    }
    fuzz_check(!at_end || !within_unit, "samples within [-1, 1] are cut mid-frame", where);
  }

  std::vector<float> held_;
  size_t taken_ = 0;
  uint64_t next_index_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const auto start_seconds = input.raw<double>();
  WindowCutter cutter(start_seconds);
  fuzz_check(cutter.consumed() == expected_first_index(start_seconds),
             "the first index is start_seconds at 16000 a second, rounded",
             std::to_string(start_seconds) + " gave " + std::to_string(cutter.consumed()));
  Expected expected(cutter.consumed());

  size_t pushed = 0;
  while (!input.empty() && pushed < kMaxInputSamples) {
    const std::vector<float> chunk = make_chunk(input);
    pushed += chunk.size();
    expected.push(chunk);
    for (const Window& window : cutter.push(chunk)) expected.check_window(window, true);
    fuzz_check(cutter.buffered() < kMaxWindowSamples, "no 30 s are left uncut");
    fuzz_check(cutter.buffered() == expected.held(), "every sample not cut is buffered");
  }

  const size_t remainder = expected.held();
  const std::optional<Window> last = cutter.finish();
  fuzz_check(last.has_value() == (remainder >= kMinLastWindowSamples),
             "a remainder of 1600 samples or more is the last window",
             std::to_string(remainder) + " samples left");
  if (last) expected.check_window(*last, false);
  fuzz_check(cutter.buffered() == 0, "finish empties the cutter");
  return 0;
}
