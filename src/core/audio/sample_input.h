// Samples read one chunk at a time by a loop that polls their descriptor:
// the reader of 16-bit samples from a descriptor, what such a loop reads
// from (SampleInput), and ffmpeg running on one input file as one
// (FfmpegInput). Passive: none of them waits on its own but where a call
// says so. One thread at a time uses each.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/sample_converter.h"
#include "audio/window.h"
#include "process/child_process.h"
#include "process/descriptors.h"
#include "process/error_text_collector.h"
#include "run_error.h"

// The size of each read from the samples' descriptor.
inline constexpr size_t kSampleReadBytes = 65536;
// A whole read's samples plus the one completed from a carried byte.
inline constexpr size_t kMaxChunkSamples = kSampleReadBytes / 2 + 1;

// One read's samples, valid until the next read; none at the end of the
// stream. A read of one byte without a carry gives an empty chunk.
using SampleChunk = std::optional<std::span<const float>>;

// Reads 16-bit little-endian samples, kSampleReadBytes at a time, as floats.
class SampleReader {
 public:
  SampleReader();

  // One read of fd. An interrupted read is not retried: it fails with the
  // system error like any other failed read. Does not close fd.
  [[nodiscard]] Result<SampleChunk> read(int fd);

 private:
  std::vector<std::byte> buffer_;
  SampleBuffer chunk_;
  SampleConverter converter_;
};

// How reading ended, for finish.
enum class ReadingEnd {
  kEndOfStream,  // the samples ended
  kStopped,      // stopped early, by an error
};

// What a loop that waits on other descriptors too reads samples from:
// ffmpeg (FfmpegInput), or a test's stand-in.
class SampleInput {
 public:
  virtual ~SampleInput() = default;

  // Readable (poll) when read would not block.
  virtual int samples_fd() const = 0;

  // One read: its samples, or the end.
  [[nodiscard]] virtual Result<SampleChunk> read() = 0;

  // Once, when reading is over. Fails only when the source's end could not be
  // made sure of (waiting for ffmpeg failed); otherwise gives the source's
  // outcome: whether it delivered all of its samples.
  [[nodiscard]] virtual Result<Status> finish(ReadingEnd end) = 0;
};

class FfmpegInput final : public SampleInput {
 public:
  // Runs ffmpeg_program to decode audio_file from start_seconds on into 16 kHz
  // mono samples, with a thread that collects its standard error. Fails with
  // "start ffmpeg" over the system error when the child cannot start.
  [[nodiscard]] static Result<FfmpegInput> start(const std::string& ffmpeg_program,
                                                 const std::string& audio_file,
                                                 double start_seconds);

  FfmpegInput(FfmpegInput&&) noexcept = default;
  FfmpegInput& operator=(FfmpegInput&&) = delete;
  // Not finished: ffmpeg is killed and reaped, its text dropped.
  ~FfmpegInput() override = default;

  int samples_fd() const override { return output_.get(); }
  [[nodiscard]] Result<SampleChunk> read() override;

  // Kills ffmpeg first when reading stopped; closes the samples' pipe, so that
  // a writer that escaped the group kill fails instead of blocking on it;
  // waits for ffmpeg, and for what it left in its process group, and reaps
  // it. A failed wait is the error, and the collector is left to end on its
  // own. Otherwise, once the collector is joined: success when reading
  // stopped (a killed ffmpeg's status says nothing) or ffmpeg exited with
  // status 0, else "ffmpeg failed: " with its trimmed standard error text.
  [[nodiscard]] Result<Status> finish(ReadingEnd end) override;

 private:
  explicit FfmpegInput(StartedChild started);

  // Destroyed in reverse: the collector detached, the pipe closed, ffmpeg
  // killed and reaped.
  ChildProcess child_;
  UniqueFd output_;
  ErrorTextCollector collector_;
  SampleReader reader_;
};
