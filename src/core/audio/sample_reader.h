// The reader of 16-bit samples from a descriptor, one read at a time, for a
// loop that polls the descriptor first. One thread at a time uses a reader.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "audio/sample_converter.h"
#include "audio/window.h"
#include "run_error.h"

// The size of each read from the samples' descriptor.
inline constexpr size_t kSampleReadBytes = 65536;
// A whole read's samples plus the one completed from a carried byte.
inline constexpr size_t kMaxChunkSamples = kSampleReadBytes / 2 + 1;

// One read's samples, valid until the next read; none (nullopt) at the end of
// the stream. A read that completes no sample (one byte, without a carry)
// gives an empty chunk, which is not the end.
using SampleChunk = std::optional<std::span<const float>>;

// Reads 16-bit little-endian samples, kSampleReadBytes at a time, as floats.
class SampleReader {
 public:
  SampleReader();

  // One read of fd, retried when a signal interrupts it; a failed read is
  // the system error. Does not close fd.
  [[nodiscard]] Result<SampleChunk> read(int fd);

 private:
  std::vector<std::byte> buffer_;
  SampleBuffer chunk_;
  SampleConverter converter_;
};
