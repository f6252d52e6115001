// Audio input through ffmpeg: runs it on one input file and hands its samples
// on, chunk by chunk, as they arrive. Called from one thread; the call owns
// the child, its pipes, its buffers and its collector thread, and releases
// them all before it returns.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "run_error.h"

// Called with each chunk of samples in stream order; an error ends the stream.
using ChunkConsumer = std::function<Status(std::span<const float>)>;

// What the reading thread serves besides the samples, so that work finished
// elsewhere is taken up at once, not when the next samples arrive. Each part
// is optional.
struct ReadHooks {
  // A descriptor waited on together with the samples; whenever it is
  // readable, on_ready runs on the reading thread. Its error ends the stream
  // as the consumer's does.
  int ready_fd = -1;
  std::function<Status()> on_ready;
  // Runs once on the reading thread when the samples have ended or a read has
  // failed, before ffmpeg is waited for, to finish what was handed on. Its
  // error takes the place of the read's and of ffmpeg's failure, since it
  // stands for work that the samples before the end led to.
  std::function<Status()> on_end;
};

// The size of each read from the samples' descriptor.
inline constexpr size_t kSampleReadBytes = 65536;
// A whole read's samples plus the one completed from a carried byte.
inline constexpr size_t kMaxChunkSamples = kSampleReadBytes / 2 + 1;

// Reads 16-bit little-endian samples from fd to its end, kSampleReadBytes at a time,
// and passes each read's samples to consume as floats, serving the hooks
// between reads. Fails with the system error of a read (interrupted reads are
// not retried) or the consumer's or a hook's error unchanged. Does not close fd.
[[nodiscard]] Status read_samples(int fd, const ChunkConsumer& consume,
                                  const ReadHooks& hooks = {});

// Decodes audio_file from start_seconds on into 16 kHz mono samples with the
// ffmpeg_program and passes them to consume, one chunk per read. Fails with
// "start ffmpeg" over the system error when the child cannot start, with the
// consumer's or a read's error unchanged, or with "ffmpeg failed: " and its
// standard error text when ffmpeg does not exit with status 0. Whatever
// ffmpeg started and left in its process group ends with it. The hooks are
// served as read_samples serves them.
[[nodiscard]] Status stream_audio(const std::string& ffmpeg_program, const std::string& audio_file,
                                  double start_seconds, const ChunkConsumer& consume,
                                  const ReadHooks& hooks = {});
