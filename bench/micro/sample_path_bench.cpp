// What the copies of each sample cost on its way from the pipe's bytes to a
// window, for one hour: the whole path as the loop runs it (bytes -> chunk ->
// cutter buffer -> window, with the erase at the buffer's front per cut),
// the conversion alone, and one plain copy of an hour of floats, the most a
// removed copy could save.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "audio/sample_converter.h"
#include "audio/sample_reader.h"
#include "audio/window.h"
#include "audio/window_cutter.h"

namespace {

constexpr size_t kHourSamples = 3600 * kSamplesPerSecond;
constexpr size_t kReads = kHourSamples * 2 / kSampleReadBytes;

std::vector<std::byte> noise_bytes(size_t count) {
  std::mt19937 random(5);
  std::vector<std::byte> bytes(count);
  for (std::byte& byte : bytes) byte = static_cast<std::byte>(random() & 0x3F);
  return bytes;
}

// An hour of full reads converted as the reader converts them, each chunk
// handed to use.
template <class Use>
void convert_an_hour(Use use) {
  static const std::vector<std::byte> read = noise_bytes(kSampleReadBytes);
  SampleBuffer chunk;
  chunk.reserve(kMaxChunkSamples);
  SampleConverter converter;
  for (size_t i = 0; i < kReads; ++i) {
    converter.convert(read, chunk);
    use(chunk);
  }
}

void BM_BytesToWindowsOneHour(benchmark::State& state) {
  for (auto _ : state) {
    WindowCutter cutter(0.0);
    convert_an_hour(
        [&](const SampleBuffer& chunk) { benchmark::DoNotOptimize(cutter.push(chunk)); });
    benchmark::DoNotOptimize(cutter.finish());
  }
}
BENCHMARK(BM_BytesToWindowsOneHour)->Unit(benchmark::kMillisecond);

void BM_ConvertOneHour(benchmark::State& state) {
  for (auto _ : state) {
    convert_an_hour([](const SampleBuffer& chunk) { benchmark::DoNotOptimize(chunk.data()); });
  }
}
BENCHMARK(BM_ConvertOneHour)->Unit(benchmark::kMillisecond);

void BM_CopyAnHourOfFloats(benchmark::State& state) {
  const SampleBuffer from(kMaxWindowSamples, 0.25f);
  SampleBuffer to(kMaxWindowSamples);
  constexpr size_t kCopies = kHourSamples / kMaxWindowSamples;
  for (auto _ : state) {
    for (size_t i = 0; i < kCopies; ++i) {
      std::memcpy(to.data(), from.data(), from.size() * sizeof(float));
      benchmark::DoNotOptimize(to.data());
    }
  }
}
BENCHMARK(BM_CopyAnHourOfFloats)->Unit(benchmark::kMillisecond);

}  // namespace
