/*
 * Joins one ffmpeg child to a sample reader on its output and a collector on its error text;
 * start, then reads, then one finish.
 */
#include "audio/ffmpeg_input.h"

#include <utility>

#include "audio/ffmpeg_command.h"
#include "text/utf8.h"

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

// The order matters: the kill and the closed pipe keep the wait from hanging on an ffmpeg blocked
// in a write. After a failed wait the child may still hold its error pipe open, so the collector
// is detached, as joining could block.
InputEnd FfmpegInput::finish(ReadingEnd end) {
  if (end == ReadingEnd::kStopped) child_.kill();
  output_.reset();
  Result<ChildExit> exit = child_.wait();
  if (!exit) {
    collector_.detach();
    return InputEnd::unsure(std::move(exit.error()));
  }
  const std::string error_text = collector_.join();
  if (end == ReadingEnd::kStopped || exit->succeeded()) return InputEnd::complete();
  return InputEnd::failed(RunError("ffmpeg failed: " + std::string(trim_white_space(error_text))));
}
