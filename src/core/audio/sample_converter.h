// Turns the raw bytes of a signed 16-bit little-endian sample stream, in any
// division into reads, into float samples. Holds the odd byte between reads;
// one thread at a time uses a converter.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "audio/window.h"

class SampleConverter {
 public:
  // Replaces the chunk's contents with the samples that these bytes complete,
  // starting with the one begun by the byte carried from the previous call.
  // The chunk never grows past its capacity when that holds bytes.size() / 2 + 1.
  void convert(std::span<const std::byte> bytes, SampleBuffer& chunk);

 private:
  std::optional<std::byte> carry_;  // low byte of a sample whose high byte is still to come
};
