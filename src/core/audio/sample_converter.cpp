#include "audio/sample_converter.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

// Exact for every 16-bit value: -32768 gives -1.0, 32767 gives 0.999969482421875.
float sample(std::byte low, std::byte high) {
  const auto value = static_cast<int16_t>(static_cast<uint16_t>(
      std::to_integer<uint16_t>(low) | (std::to_integer<uint16_t>(high) << 8)));
  return static_cast<float>(value) * 0x1p-15f;
}

// Eight samples at a time: the compiler does not vectorise the plain loop at
// -O2, and converting one sample at a time cost 25 times a copy of the bytes.
using Int16x8 = int16_t __attribute__((vector_size(16)));
using Floatx8 = float __attribute__((vector_size(32)));
constexpr size_t kBlockSamples = 8;
// The bytes of the stream are little-endian, read here as native integers.
static_assert(std::endian::native == std::endian::little);

void convert_whole(const std::byte* in, size_t samples, float* out) {
  size_t i = 0;
  for (; i + kBlockSamples <= samples; i += kBlockSamples) {
    Int16x8 values;
    std::memcpy(&values, in + 2 * i, sizeof values);
    const Floatx8 floats = __builtin_convertvector(values, Floatx8) * 0x1p-15f;
    std::memcpy(out + i, &floats, sizeof floats);
  }
  for (; i < samples; ++i) out[i] = sample(in[2 * i], in[2 * i + 1]);
}

}  // namespace

void SampleConverter::convert(std::span<const std::byte> bytes, SampleBuffer& chunk) {
  chunk.clear();
  if (bytes.empty()) return;
  const size_t carried = carry_ ? 1 : 0;
  const size_t whole = (bytes.size() - carried) / 2;
  chunk.resize(carried + whole);
  if (carry_) {
    chunk.front() = sample(*carry_, bytes.front());
    carry_.reset();
    bytes = bytes.subspan(1);
  }
  convert_whole(bytes.data(), whole, chunk.data() + carried);
  if (bytes.size() % 2 != 0) carry_ = bytes.back();
}
