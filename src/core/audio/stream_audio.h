// Audio input through ffmpeg as one call: runs it on one input file and hands
// its samples on, chunk by chunk, as they arrive. Called from one thread; the
// call owns the child, its pipes, its buffers and its collector thread, and
// releases them all before it returns. A short loop over SampleInput, for
// callers that do nothing else while they read.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "audio/sample_input.h"
#include "run_error.h"

// Called with each read's samples in stream order; an error ends the stream.
using ChunkConsumer = std::function<Status(std::span<const float>)>;

// Reads fd to its end as SampleReader does and passes each read's samples to
// consume. Fails with the system error of a read or the consumer's error
// unchanged. Does not close fd.
[[nodiscard]] Status read_samples(int fd, const ChunkConsumer& consume);

// Decodes audio_file from start_seconds on into 16 kHz mono samples with the
// ffmpeg_program and passes them to consume, one chunk per read. Fails with
// "start ffmpeg" over the system error when the child cannot start, with the
// system error when waiting for ffmpeg fails, else with the consumer's or a
// read's error unchanged, or with "ffmpeg failed: " and its standard error
// text when ffmpeg does not exit with status 0. When reading ends early, by
// such an error, ffmpeg is killed at once; unless waiting failed, it has been
// reaped on return, and whatever it started and left in its process group
// ends with it.
[[nodiscard]] Status stream_audio(const std::string& ffmpeg_program, const std::string& audio_file,
                                  double start_seconds, const ChunkConsumer& consume);
