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
#include "text/utf8.h"

namespace {

enum class Waited { kSamples, kReady };

// Blocks until the samples or the hooks' descriptor can be read, the hooks'
// first: work already done is taken up before more samples come in.
Result<Waited> wait_for_input(int fd, int ready_fd) {
  if (ready_fd < 0) return Waited::kSamples;
  pollfd fds[] = {{.fd = ready_fd, .events = POLLIN, .revents = 0},
                  {.fd = fd, .events = POLLIN, .revents = 0}};
  for (;;) {
    // Unlike a read, poll is cut short by a stop and continue of the process
    // even without a handler; it only waits, so it is simply waited again.
    if (::poll(fds, 2, -1) >= 0) break;
    if (errno != EINTR) return fail(RunError::system(errno));
  }
  if (fds[0].revents != 0) return Waited::kReady;
  return Waited::kSamples;
}

// How the read loop stopped. A consumer's or hook's failure ends the run as
// it stands; the end of the samples or a failed read still lets on_end write
// what is decoded.
struct LoopEnd {
  Status status;
  bool consumer_failed = false;
};

LoopEnd consumer_failure(Status failed) {
  return {.status = std::move(failed), .consumer_failed = true};
}

LoopEnd read_until_end(int fd, const ChunkConsumer& consume, const ReadHooks& hooks) {
  std::vector<std::byte> buffer(kSampleReadBytes);
  SampleBuffer chunk;
  chunk.reserve(kMaxChunkSamples);
  SampleConverter converter;
  for (;;) {
    Result<Waited> waited = wait_for_input(fd, hooks.ready_fd);
    if (!waited) return {.status = fail(std::move(waited.error()))};
    if (*waited == Waited::kReady) {
      if (Status served = hooks.on_ready(); !served) return consumer_failure(std::move(served));
      continue;
    }
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return {.status = fail(RunError::system(errno))};
    if (n == 0) return {};
    converter.convert(std::span(buffer.data(), static_cast<size_t>(n)), chunk);
    if (Status consumed = consume(chunk); !consumed) return consumer_failure(std::move(consumed));
  }
}

}  // namespace

Status read_samples(int fd, const ChunkConsumer& consume, const ReadHooks& hooks) {
  LoopEnd read = read_until_end(fd, consume, hooks);
  if (read.consumer_failed || !hooks.on_end) return std::move(read.status);
  if (Status ended = hooks.on_end(); !ended) return ended;
  return std::move(read.status);
}

Status stream_audio(const std::string& ffmpeg_program, const std::string& audio_file,
                    double start_seconds, const ChunkConsumer& consume, const ReadHooks& hooks) {
  Result<StartedChild> started =
      ChildProcess::start(ffmpeg_command(ffmpeg_program, audio_file, start_seconds));
  if (!started) return fail(RunError("start ffmpeg", std::move(started.error())));
  ChildProcess& child = started->process;
  ErrorTextCollector collector(std::move(started->errors));

  Status streamed = read_samples(started->output.get(), consume, hooks);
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
