#include "audio/sample_converter.h"

#include <cstdint>

namespace {

// Exact for every 16-bit value: -32768 gives -1.0, 32767 gives 0.999969482421875.
float sample(std::byte low, std::byte high) {
  const auto value = static_cast<int16_t>(static_cast<uint16_t>(
      std::to_integer<uint16_t>(low) | (std::to_integer<uint16_t>(high) << 8)));
  return static_cast<float>(value) * 0x1p-15f;
}

}  // namespace

void SampleConverter::convert(std::span<const std::byte> bytes, SampleBuffer& chunk) {
  chunk.clear();
  if (bytes.empty()) return;
  if (carry_) {
    chunk.push_back(sample(*carry_, bytes.front()));
    carry_.reset();
    bytes = bytes.subspan(1);
  }
  const size_t whole = bytes.size() & ~size_t{1};
  for (size_t i = 0; i < whole; i += 2) chunk.push_back(sample(bytes[i], bytes[i + 1]));
  if (whole < bytes.size()) carry_ = bytes.back();
}
