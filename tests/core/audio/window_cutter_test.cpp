/*
 * Checks how a 16 kHz stream is cut into windows at its quietest spot. Once 480000 samples are
 * buffered, find_cut looks from sample 320000 on for the 320-sample frame of least energy, and the
 * window ends in that frame's middle, so cuts lie from 320160 to 479840. What follows the cut
 * stays buffered and begins the next window; finish gives the rest, or nothing when fewer than
 * 1600 samples are left. The search and the time arithmetic are tested alone, the cutter with
 * whole streams whose windows are compared with the input.
 */
#include "audio/window_cutter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The first sample of search frame k.
constexpr uint64_t frame(uint64_t k) { return kMinWindowSamples + k * kFrameSamples; }

// Sound with every sample well away from zero, as 16-bit values would give.
SampleBuffer noise(uint64_t length, uint32_t seed = 7) {
  // Magnitudes are at least 8192 / 32768 = 0.25, so a frame of noise has an energy of at least 320
  // * 0.0625 = 20 and a zeroed frame is surely quieter. The fixed seed repeats the same samples on
  // each run.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(8192, 32767);
  std::bernoulli_distribution negative(0.5);
  SampleBuffer samples(length);
  for (float& sample : samples) {
    const int v = value(random);
    sample = static_cast<float>(negative(random) ? -v : v) / 32768.0f;
  }
  return samples;
}

// A run of equal samples laid over a case's base. Fills are applied in order and later ones
// overwrite earlier ones, which is how a single NaN gets into a zeroed frame.
struct Fill {
  uint64_t first;
  uint64_t count;
  float value;
};

TEST(FindCut, PicksTheMiddleOfTheQuietestFrame) {
  // 2^-13 squared is below half an ulp of 1.0f: lost when added after a 1.0,
  // but 319 of them add up to something when summed before it.
  constexpr float kTiny = 1.0f / 8192.0f;
  struct Case {
    const char* name;
    // At least kMaxWindowSamples. The longer case is silent before and after the search range, so
    // a search that strayed outside would cut there.
    uint64_t length;
    float base;
    std::vector<Fill> fills;
    // A frame's first sample plus 160, or kMaxWindowSamples when no frame has a finite energy:
    // 1e30f squared already overflows to infinity.
    uint64_t cut;
  };
  // Two cases need working out. The quiet stretch leaves frames 50 and 51 with 160 samples of 0.5
  // each, energy 40, below frame 100's 51.2, and the tie goes to frame 50. In the last case frame
  // 3 rounds to exactly 1.0, ties with frame 5 and wins as the earlier one, while frame 4 ends
  // just above 1.0. Sums in double would make frame 5 the lowest.
  const Case cases[] = {
      {"digital silence: the first frame", kMaxWindowSamples, 0.0f, {}, frame(0) + 160},
      {"quietest first frame", kMaxWindowSamples, 0.5f, {{frame(0), 320, 0.0f}}, 320160},
      {"quietest last frame", kMaxWindowSamples, 0.5f, {{frame(499), 320, 0.0f}}, 479840},
      {"quietest middle frame",
       kMaxWindowSamples,
       0.5f,
       {{frame(123), 320, 0.0f}},
       frame(123) + 160},
      {"equal energies keep the earlier frame",
       kMaxWindowSamples,
       0.5f,
       {{frame(20), 320, 0.1f}, {frame(10), 320, 0.1f}},
       frame(10) + 160},
      {"strictly lower beats earlier",
       kMaxWindowSamples,
       0.5f,
       {{frame(10), 320, 0.1f}, {frame(20), 320, 0.05f}},
       frame(20) + 160},
      {"frames do not overlap: a quiet stretch across two frames",
       kMaxWindowSamples,
       0.5f,
       {{frame(50) + 160, 320, 0.0f}, {frame(100), 320, 0.4f}},
       frame(50) + 160},
      {"NaN never wins",
       kMaxWindowSamples,
       0.5f,
       {{frame(0), 320, 0.0f}, {frame(0), 1, kNaN}, {frame(7), 320, 0.01f}},
       frame(7) + 160},
      {"only NaN: no frame wins", kMaxWindowSamples, kNaN, {}, kMaxWindowSamples},
      {"only infinite energies: no frame wins", kMaxWindowSamples, 1e30f, {}, kMaxWindowSamples},
      {"samples outside the search range are ignored",
       512768,
       0.0f,
       {{kMinWindowSamples, kMaxWindowSamples - kMinWindowSamples, 0.5f}, {frame(300), 320, 0.2f}},
       frame(300) + 160},
      {"energy summed in single precision in sample order",
       kMaxWindowSamples,
       0.5f,
       {{frame(3), 320, kTiny},
        {frame(3), 1, 1.0f},
        {frame(4), 320, kTiny},
        {frame(4) + 319, 1, 1.0f},
        {frame(5), 320, 0.0f},
        {frame(5), 1, 1.0f}},
       frame(3) + 160},
  };
  for (const Case& c : cases) {
    SampleBuffer buffer(c.length, c.base);
    for (const Fill& fill : c.fills) {
      std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(fill.first), fill.count, fill.value);
    }
    EXPECT_EQ(find_cut(buffer), c.cut) << c.name;
  }
}

// Seconds are multiplied by 16000, so 0.00390625 s is 62.5 samples and gives 63. The index is
// unsigned: negative times and NaN give 0, and products from 2^64 up give kMax, as converting them
// directly would be undefined.
TEST(SampleIndexAt, RoundsHalfAwayFromZeroAndSaturates) {
  struct Case {
    const char* name;
    double seconds;
    uint64_t index;
  };
  const Case cases[] = {
      {"zero", 0.0, 0},
      {"negative zero", -0.0, 0},
      {"1.5 s", 1.5, 24000},
      {"0.00003 s is 0.48 samples", 0.00003, 0},
      {"62.5 samples round up", 0.00390625, 63},
      {"-62.5 samples give 0", -0.00390625, 0},
      {"negative", -3.0, 0},
      {"NaN", std::nan(""), 0},
      {"negative infinity", -INFINITY, 0},
      {"large but in range", 1e15, 16000000000000000000ull},
      {"2^64 samples", 18446744073709551616.0 / 16000.0, kMax},
      {"huge", 1e300, kMax},
      {"infinity", INFINITY, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sample_index_at(c.seconds), c.index) << c.name;
    // A new cutter has handed out nothing yet, so consumed() is the start's index itself.
    EXPECT_EQ(WindowCutter(c.seconds).consumed(), c.index) << c.name;
  }
}

// Inputs whose cuts are known beforehand: in silence all frames tie and the first gives 320160,
// while a silent last frame gives 479840. The table uses plain noise only below 480000 samples,
// where no cut is made.
enum class Sound { kSilence, kNoise, kNoiseQuietLastFrame };

SampleBuffer make_sound(Sound sound, uint64_t length) {
  if (sound == Sound::kSilence) return SampleBuffer(length, 0.0f);
  SampleBuffer samples = noise(length);
  // Frame 499 ends exactly at sample 480000, so shorter input has no room for the fill.
  if (sound == Sound::kNoiseQuietLastFrame && length >= kMaxWindowSamples) {
    std::fill_n(samples.begin() + frame(499), kFrameSamples, 0.0f);
  }
  return samples;
}

// Pushes the input in chunks of the given size and checks what holds for any
// input: windows contiguous from the offset, exactly sized, covering every
// sample but a dropped remainder shorter than 1600.
std::vector<Window> cut_all(const SampleBuffer& input, double start_seconds,
                            const std::vector<uint64_t>& chunk_sizes, const std::string& name) {
  WindowCutter cutter(start_seconds);
  const uint64_t offset = cutter.consumed();
  std::vector<Window> windows;
  uint64_t pushed = 0;
  // The sizes are used in rotation, so the list must hold at least one that is not zero, or pushed
  // would never reach the end.
  for (size_t k = 0; pushed < input.size(); ++k) {
    const uint64_t n = std::min(chunk_sizes[k % chunk_sizes.size()], input.size() - pushed);
    // One push can give several windows: 700000 samples on top of a nearly full buffer still leave
    // more than 480000 after the first cut.
    for (Window& window : cutter.push(std::span(input).subspan(pushed, n))) {
      EXPECT_GE(window.samples.size(), 320160u) << name;
      EXPECT_LE(window.samples.size(), 479840u) << name;
      windows.push_back(std::move(window));
    }
    pushed += n;
    EXPECT_LT(cutter.buffered(), kMaxWindowSamples) << name;
  }
  // Taken before finish(), which empties the cutter whether or not it gives a window.
  const uint64_t left = cutter.buffered();
  if (std::optional<Window> last = cutter.finish()) {
    EXPECT_GE(left, kMinLastWindowSamples) << name;
    windows.push_back(std::move(*last));
  } else {
    EXPECT_LT(left, kMinLastWindowSamples) << name;
  }
  EXPECT_EQ(cutter.buffered(), 0u) << name;

  uint64_t index = offset;
  for (const Window& window : windows) {
    // Compared exactly with a whole sample index divided by 16000, so stamps made by adding up
    // seconds could drift and fail.
    EXPECT_EQ(window.start, static_cast<double>(index) / 16000.0) << name;
    // A window must not keep spare memory from the larger buffer it was cut from.
    EXPECT_EQ(window.samples.capacity(), window.samples.size()) << name;
    EXPECT_TRUE(std::equal(window.samples.begin(), window.samples.end(),
                           input.begin() + static_cast<std::ptrdiff_t>(index - offset)))
        << name;
    index += window.samples.size();
  }
  EXPECT_LT(input.size() - (index - offset), kMinLastWindowSamples) << name;
  return windows;
}

TEST(WindowCutter, CutsTheStreamIntoWindows) {
  struct Case {
    const char* name;
    Sound sound;
    uint64_t length;
    double start_seconds;
    // Expected window lengths. For 1120000 silent samples, two cuts at 320160 leave 479680, too
    // few for another search, so finish gives them whole.
    std::vector<uint64_t> sizes;
    double first_start;
  };
  const Case cases[] = {
      {"no samples", Sound::kNoise, 0, 0.0, {}, 0.0},
      {"1599 samples in all", Sound::kNoise, 1599, 0.0, {}, 0.0},
      {"1600 samples in all", Sound::kNoise, 1600, 2.0, {1600}, 2.0},
      {"25 s: no cut while reading", Sound::kNoise, 400000, 0.0, {400000}, 0.0},
      {"479999 samples: still no cut", Sound::kNoise, 479999, 0.0, {479999}, 0.0},
      {"digital silence", Sound::kSilence, 1120000, 0.0, {320160, 320160, 479680}, 0.0},
      {"quietest last frame, exactly 480000: remainder of 160 dropped",
       Sound::kNoiseQuietLastFrame,
       480000,
       0.0,
       {479840},
       0.0},
      {"remainder of 1599 dropped", Sound::kNoiseQuietLastFrame, 479840 + 1599, 0.0, {479840}, 0.0},
      {"remainder of 1600 kept",
       Sound::kNoiseQuietLastFrame,
       479840 + 1600,
       0.0,
       {479840, 1600},
       0.0},
      {"start 1.5 s", Sound::kSilence, 500000, 1.5, {320160, 179840}, 1.5},
      {"start 0.00003 s rounds to sample 0", Sound::kNoise, 2000, 0.00003, {2000}, 0.0},
      {"negative start", Sound::kNoise, 2000, -4.0, {2000}, 0.0},
      {"NaN start", Sound::kNoise, 2000, std::nan(""), {2000}, 0.0},
  };
  for (const Case& c : cases) {
    const SampleBuffer input = make_sound(c.sound, c.length);
    // Chunks as ffmpeg's reads deliver them: at most 32768 samples.
    const std::vector<Window> windows = cut_all(input, c.start_seconds, {32768}, c.name);
    std::vector<uint64_t> sizes;
    for (const Window& window : windows) sizes.push_back(window.samples.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
    if (!windows.empty()) {
      EXPECT_EQ(windows.front().start, c.first_start) << c.name;
    }
  }
}

TEST(WindowCutter, KeepsEverySampleInOneWindowForAnyChunkSizes) {
  const SampleBuffer input = noise(2'345'678, 11);
  std::mt19937 random(5);
  for (const uint64_t largest : {1ull, 97ull, 32769ull, 700000ull}) {
    std::uniform_int_distribution<uint64_t> size(1, largest);
    // Sizes start at 1, so each push moves forward. The cuts in this noise are not known
    // beforehand; the test rests on the checks in cut_all.
    std::vector<uint64_t> sizes(64);
    for (uint64_t& s : sizes) s = size(random);
    // Single samples over the whole input would be slow; one cut shows enough.
    const uint64_t length = largest == 1 ? 500000 : input.size();
    cut_all(SampleBuffer(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length)), 3.25,
            sizes, "chunks up to " + std::to_string(largest));
  }
}

TEST(WindowCutter, StampsEachWindowWhereTheOneBeforeEnded) {
  WindowCutter cutter(1.0);
  // Wherever the cut falls, between 5160 and 164840 samples remain: too few for a second cut,
  // enough for finish to give a window.
  const SampleBuffer input = noise(kMaxWindowSamples + 5000);
  const std::vector<Window> cut = cutter.push(input);
  ASSERT_EQ(cut.size(), 1u);
  // All input went in with one push, so this searches the same samples as the cutter did.
  const uint64_t at = find_cut(input);
  EXPECT_EQ(cut[0].start, 1.0);
  EXPECT_EQ(cut[0].samples,
            SampleBuffer(input.begin(), input.begin() + static_cast<ptrdiff_t>(at)));
  // Counted from time zero, not from the cutter's start: 1.0 s is 16000 samples, and the window
  // adds its own length.
  EXPECT_EQ(cutter.consumed(), 16000 + at);
  const std::optional<Window> last = cutter.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->start, 1.0 + static_cast<double>(at) / 16000);
  EXPECT_EQ(last->samples, SampleBuffer(input.begin() + static_cast<ptrdiff_t>(at), input.end()));
  EXPECT_EQ(cutter.consumed(), 16000 + input.size());
  EXPECT_EQ(cutter.buffered(), 0u);
}

// Only a window's start and sample count matter here: 240000 / 16000 = 15 s after 45 s gives 60.
// The comparison is exact, so arithmetic in float would fail the 20.01 case.
TEST(WindowEndSeconds, AddsTheSampleTimeToTheStart) {
  struct Case {
    const char* name;
    double start;
    uint64_t samples;
    double end;
  };
  const Case cases[] = {
      {"45 s plus 240000 samples", 45.0, 240000, 60.0},
      {"an empty window", 2.5, 0, 2.5},
      {"in double arithmetic", 20.01, 1600, 20.01 + 0.1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_end_seconds(Window{SampleBuffer(c.samples), c.start}), c.end) << c.name;
  }
}

}  // namespace
