// The quiet-point search over a buffer that has just reached the cut length,
// and cutting a whole hour of chunks as the worker receives them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "audio/sample_reader.h"
#include "audio/window.h"
#include "audio/window_cutter.h"

namespace {

// Noise under a slow swell, so the quietest frame is somewhere inside.
SampleBuffer noise(size_t samples) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-0.3f, 0.3f);
  SampleBuffer buffer(samples);
  for (size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = value(random) * (1.1f + std::sin(static_cast<float>(i) * 1e-4f));
  }
  return buffer;
}

void BM_FindCut(benchmark::State& state) {
  const SampleBuffer buffer = noise(kMaxWindowSamples);
  for (auto _ : state) benchmark::DoNotOptimize(find_cut(buffer));
  state.SetItemsProcessed(state.iterations());  // windows
}
BENCHMARK(BM_FindCut);

// One hour in chunks of one full pipe read: appending, searching, copying
// each window out and moving the rest to the front.
void BM_CutOneHour(benchmark::State& state) {
  constexpr size_t kChunkSamples = kSampleReadBytes / 2;
  constexpr size_t kChunks = 3600 * kSamplesPerSecond / kChunkSamples;
  const SampleBuffer chunk = noise(kChunkSamples);
  for (auto _ : state) {
    WindowCutter cutter(0.0);
    for (size_t i = 0; i < kChunks; ++i) benchmark::DoNotOptimize(cutter.push(chunk));
    benchmark::DoNotOptimize(cutter.finish());
  }
}
BENCHMARK(BM_CutOneHour)->Unit(benchmark::kMillisecond);

}  // namespace
