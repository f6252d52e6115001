// FfmpegInput driven by the simplest loop, for tests that only read: every
// chunk handed to a consumer as it arrives, then the input finished. Called
// from one thread; the input and everything it owns are gone on return.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <utility>

#include "audio/ffmpeg_input.h"
#include "run_error.h"

// Called with each read's samples in stream order; an error ends the stream.
using ChunkConsumer = std::function<Status(std::span<const float>)>;

// Runs FfmpegInput on audio_file from start_seconds on and passes each read's
// samples to consume. The first of: "start ffmpeg" over the system error, the
// system error of a failed wait, the consumer's or a read's error, ffmpeg's
// failure. Stops (kills) ffmpeg when the consumer or a read fails.
[[nodiscard]] inline Status stream_audio(const std::string& ffmpeg_program,
                                         const std::string& audio_file, double start_seconds,
                                         const ChunkConsumer& consume) {
  Result<FfmpegInput> input = FfmpegInput::start(ffmpeg_program, audio_file, start_seconds);
  if (!input) return fail(std::move(input.error()));
  Status read;
  for (;;) {
    Result<SampleChunk> chunk = input->read();
    if (!chunk) read = fail(std::move(chunk.error()));
    if (!chunk || !*chunk) break;
    if (read = consume(**chunk); !read) break;
  }
  InputEnd end = input->finish(read ? ReadingEnd::kEndOfStream : ReadingEnd::kStopped);
  if (end.kind == InputEnd::Kind::kUnsure || (read && end.error))
    return fail(std::move(*end.error));
  return read;
}
