#include "audio/stream_audio.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>
#include <vector>

#include "audio/ffmpeg_command.h"
#include "audio/sample_converter.h"
#include "audio/window.h"
#include "process/child_process.h"
#include "process/error_text_collector.h"
#include "text/utf8.h"

Status read_samples(int fd, const ChunkConsumer& consume) {
  std::vector<std::byte> buffer(kSampleReadBytes);
  SampleBuffer chunk;
  chunk.reserve(kMaxChunkSamples);
  SampleConverter converter;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return fail(RunError::system(errno));
    if (n == 0) return {};
    converter.convert(std::span(buffer.data(), static_cast<size_t>(n)), chunk);
    if (Status consumed = consume(chunk); !consumed) return consumed;
  }
}

Status stream_audio(const std::string& ffmpeg_program, const std::string& audio_file,
                    double start_seconds, const ChunkConsumer& consume) {
  Result<StartedChild> started =
      ChildProcess::start(ffmpeg_command(ffmpeg_program, audio_file, start_seconds));
  if (!started) return fail(RunError("start ffmpeg", std::move(started.error())));
  ChildProcess& child = started->process;
  ErrorTextCollector collector(std::move(started->errors));

  Status streamed = read_samples(started->output.get(), consume);
  if (!streamed) child.kill();
  Result<ChildExit> exit = child.wait();
  if (!exit) {
    collector.detach();
    return fail(std::move(exit.error()));
  }
  const std::string error_text = collector.join();
  if (!streamed) return streamed;
  if (!exit->succeeded()) {
    return fail(RunError("ffmpeg failed: " + std::string(trim_white_space(error_text))));
  }
  return {};
}
