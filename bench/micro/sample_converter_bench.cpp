// Converting one full pipe read of samples (kSampleReadBytes, as the worker reads
// them), against copying the same bytes.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "audio/sample_converter.h"
#include "audio/sample_reader.h"

namespace {

std::vector<std::byte> noise_bytes(size_t n) {
  std::mt19937 random(7);
  std::vector<std::byte> bytes(n);
  for (std::byte& b : bytes) b = static_cast<std::byte>(random());
  return bytes;
}

void BM_ConvertRead(benchmark::State& state) {
  const std::vector<std::byte> bytes = noise_bytes(kSampleReadBytes);
  SampleBuffer chunk;
  chunk.reserve(kMaxChunkSamples);
  SampleConverter converter;
  for (auto _ : state) {
    converter.convert(bytes, chunk);
    benchmark::DoNotOptimize(chunk.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSampleReadBytes));
}
BENCHMARK(BM_ConvertRead);

// The limit: the same bytes moved without converting them.
void BM_CopyRead(benchmark::State& state) {
  const std::vector<std::byte> bytes = noise_bytes(kSampleReadBytes);
  std::vector<std::byte> copy(kSampleReadBytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), kSampleReadBytes);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSampleReadBytes));
}
BENCHMARK(BM_CopyRead);

}  // namespace
