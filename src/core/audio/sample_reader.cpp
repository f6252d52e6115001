/*
 * Each read goes through one reused byte buffer into one reserved chunk of at most 32769 samples,
 * so the next read overwrites the samples returned before.
 */
#include "audio/sample_reader.h"

#include <unistd.h>

#include <cerrno>

#include "process/descriptors.h"

SampleReader::SampleReader() : buffer_(kSampleReadBytes) { chunk_.reserve(kMaxChunkSamples); }

Result<SampleChunk> SampleReader::read(int fd) {
  const ssize_t n = retry_interrupted([&] { return ::read(fd, buffer_.data(), buffer_.size()); });
  if (n < 0) return fail(RunError::system(errno));
  if (n == 0) return SampleChunk();
  converter_.convert(std::span(buffer_.data(), static_cast<size_t>(n)), chunk_);
  return SampleChunk(chunk_);
}
