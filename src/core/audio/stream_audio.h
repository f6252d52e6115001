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

// Called with each read's samples in stream order, and with no samples
// whenever the wake descriptor has become readable; an error ends the stream.
using ChunkConsumer = std::function<Status(std::span<const float>)>;

// The size of each read from the samples' descriptor.
inline constexpr size_t kSampleReadBytes = 65536;
// A whole read's samples plus the one completed from a carried byte.
inline constexpr size_t kMaxChunkSamples = kSampleReadBytes / 2 + 1;

// Reads 16-bit little-endian samples from fd to its end, kSampleReadBytes at a time,
// and passes each read's samples to consume as floats. An event descriptor
// wake_fd (create_event_fd), unless -1, is waited on beside fd and before it:
// whenever it is readable it is drained and consume gets no samples, so that
// work done elsewhere is taken up at once, not when more samples arrive.
// Fails with the system error of a read (interrupted reads are not retried)
// or the consumer's error unchanged. Does not close fd.
[[nodiscard]] Status read_samples(int fd, const ChunkConsumer& consume, int wake_fd = -1);

// Decodes audio_file from start_seconds on into 16 kHz mono samples with the
// ffmpeg_program and passes them to consume, one chunk per read, waking on
// wake_fd as read_samples does. Fails with "start ffmpeg" over the system
// error when the child cannot start, with the consumer's or a read's error
// unchanged, or with "ffmpeg failed: " and its standard error text when
// ffmpeg does not exit with status 0. When reading ends early, by such an
// error, ffmpeg is killed at once; in every case it has been reaped on
// return, and whatever it started and left in its process group ends with it.
[[nodiscard]] Status stream_audio(const std::string& ffmpeg_program, const std::string& audio_file,
                                  double start_seconds, const ChunkConsumer& consume,
                                  int wake_fd = -1);
