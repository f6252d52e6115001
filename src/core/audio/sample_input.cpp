/*
 * Reads samples from a descriptor and runs ffmpeg as their source. The caller starts the input,
 * reads until an empty optional or an error, then calls finish once to learn how ffmpeg ended.
 */
#include "audio/sample_input.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "audio/ffmpeg_command.h"
#include "text/utf8.h"

// Reserved for the largest read, 65536 / 2 + 1 = 32769 samples, so converting does not reallocate
// the chunk.
SampleReader::SampleReader() : buffer_(kSampleReadBytes) { chunk_.reserve(kMaxChunkSamples); }

Result<SampleChunk> SampleReader::read(int fd) {
  // Deliberately not retry_interrupted: the program installs no handler, so
  // an interruption is a fault of its own kind and ends the reading.
  const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
  if (n < 0) return fail(RunError::system(errno));
  if (n == 0) return SampleChunk();
  converter_.convert(std::span(buffer_.data(), static_cast<size_t>(n)), chunk_);
  return SampleChunk(chunk_);
}

Result<FfmpegInput> FfmpegInput::start(const std::string& ffmpeg_program,
                                       const std::string& audio_file, double start_seconds) {
  Result<StartedChild> started =
      ChildProcess::start(ffmpeg_command(ffmpeg_program, audio_file, start_seconds));
  if (!started) return fail(RunError("start ffmpeg", std::move(started.error())));
  return FfmpegInput(std::move(*started));
}

FfmpegInput::FfmpegInput(StartedChild started)
    : child_(std::move(started.process)),
      output_(std::move(started.output)),
      collector_(std::move(started.errors)) {}

Result<SampleChunk> FfmpegInput::read() { return reader_.read(output_.get()); }

// Two layers of result: the outer one fails when the wait itself failed, the inner Status tells
// how ffmpeg ended. After a deliberate kill the exit status means nothing, so kStopped counts as
// success.
Result<Status> FfmpegInput::finish(ReadingEnd end) {
  if (end == ReadingEnd::kStopped) child_.kill();
  output_.reset();
  Result<ChildExit> exit = child_.wait();
  if (!exit) {
    collector_.detach();
    return fail(std::move(exit.error()));
  }
  const std::string error_text = collector_.join();
  if (end == ReadingEnd::kStopped || exit->succeeded()) return Status();
  return Status(fail(RunError("ffmpeg failed: " + std::string(trim_white_space(error_text)))));
}
