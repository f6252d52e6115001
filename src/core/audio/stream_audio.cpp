#include "audio/stream_audio.h"

#include <poll.h>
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
#include "process/event_fd.h"
#include "text/utf8.h"

namespace {

enum class Waited { kSamples, kWake };

// Blocks until the samples or the wake descriptor can be read, the wake
// descriptor first: work already done is taken up before more samples come in.
Result<Waited> wait_for_input(int fd, int wake_fd) {
  if (wake_fd < 0) return Waited::kSamples;
  pollfd fds[] = {{.fd = wake_fd, .events = POLLIN, .revents = 0},
                  {.fd = fd, .events = POLLIN, .revents = 0}};
  for (;;) {
    // Unlike a read, poll is cut short by a stop and continue of the process
    // even without a handler; it only waits, so it is simply waited again.
    if (::poll(fds, 2, -1) >= 0) break;
    if (errno != EINTR) return fail(RunError::system(errno));
  }
  if (fds[0].revents != 0) return Waited::kWake;
  return Waited::kSamples;
}

}  // namespace

Status read_samples(int fd, const ChunkConsumer& consume, int wake_fd) {
  std::vector<std::byte> buffer(kSampleReadBytes);
  SampleBuffer chunk;
  chunk.reserve(kMaxChunkSamples);
  SampleConverter converter;
  for (;;) {
    Result<Waited> waited = wait_for_input(fd, wake_fd);
    if (!waited) return fail(std::move(waited.error()));
    if (*waited == Waited::kWake) {
      // Drained before the consumer looks, so a wake signalled meanwhile is kept.
      drain_event(wake_fd);
      if (Status consumed = consume({}); !consumed) return consumed;
      continue;
    }
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return fail(RunError::system(errno));
    if (n == 0) return {};
    converter.convert(std::span(buffer.data(), static_cast<size_t>(n)), chunk);
    if (Status consumed = consume(chunk); !consumed) return consumed;
  }
}

Status stream_audio(const std::string& ffmpeg_program, const std::string& audio_file,
                    double start_seconds, const ChunkConsumer& consume, int wake_fd) {
  Result<StartedChild> started =
      ChildProcess::start(ffmpeg_command(ffmpeg_program, audio_file, start_seconds));
  if (!started) return fail(RunError("start ffmpeg", std::move(started.error())));
  ChildProcess& child = started->process;
  ErrorTextCollector collector(std::move(started->errors));

  Status streamed = read_samples(started->output.get(), consume, wake_fd);
  // Whatever ended the reading early, ffmpeg has nothing more to do.
  if (!streamed) child.kill();
  // Nothing more is read: a writer that escaped the group kill (one that made
  // a group of its own) now fails on its next write instead of blocking on a
  // full pipe, and lets go of standard error.
  started->output.reset();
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
