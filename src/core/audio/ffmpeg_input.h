// ffmpeg running on one input file as a SampleInput: its samples' pipe for
// the loop to poll and read, its standard error collected on a thread of its
// own, and its end. One thread at a time uses it.
#pragma once

#include <string>

#include "audio/sample_input.h"
#include "audio/sample_reader.h"
#include "process/child_process.h"
#include "process/descriptors.h"
#include "process/error_text_collector.h"
#include "run_error.h"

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
  // it. A failed wait is unsure, and the collector is left to end on its
  // own. Otherwise, once the collector is joined: complete when reading
  // stopped (a killed ffmpeg's status says nothing) or ffmpeg exited with
  // status 0, else failed with "ffmpeg failed: " and its trimmed standard
  // error text.
  [[nodiscard]] InputEnd finish(ReadingEnd end) override;

 private:
  explicit FfmpegInput(StartedChild started);

  // Destroyed in reverse: the collector detached, the pipe closed, ffmpeg
  // killed and reaped.
  ChildProcess child_;
  UniqueFd output_;
  ErrorTextCollector collector_;
  SampleReader reader_;
};
