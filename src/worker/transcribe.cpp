/*
 * Runs one transcription from audio input to output lines. After a ready line, a loop waits for
 * samples or finished groups: samples are cut into windows for the decoder, whose callback signals
 * the event that wakes the loop to write results, oldest first. Every way out of the loop passes
 * through one of two ending methods, one for the end of reading and one for a failed write, and
 * both finish the input.
 */
#include "transcribe.h"

#include <poll.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "json.h"
#include "output_lines.h"

namespace {

// Closed groups held while reading: the next group is not read while this
// many are held, so memory stays flat in the input's length.
constexpr size_t kMostClosedGroups = 2;

}  // namespace

Result<Ready> wait_for_input(int samples_fd, const EventFd& groups_done) {
  pollfd fds[] = {{.fd = groups_done.get(), .events = POLLIN, .revents = 0},
                  {.fd = samples_fd, .events = POLLIN, .revents = 0}};
  // Unlike a read, poll is cut short by a stop and continue of the process
  // even without a handler; it only waits, so it simply waits again.
  if (retry_interrupted([&] { return ::poll(fds, 2, -1); }) < 0) {
    return fail(RunError::system(errno));
  }
  // The timeout is infinite, so if the first entry did not fire, the second did. A hang-up or
  // error on it also counts as samples and is left to the read that follows.
  if (fds[0].revents == 0) return Ready::kSamples;
  groups_done.drain();
  return Ready::kGroupsDone;
}

Status transcribe_file(const Options& options, const Recognizer& recognizer,
                       DecodeSchedule schedule, FILE* out) {
  // Goes out before ffmpeg is started, so a failed start still comes after a ready line.
  if (Status ready = write_json_line(JsonValue::object().set("ready", JsonValue(true)), out);
      !ready) {
    return ready;
  }
  Result<EventFd> groups_done = EventFd::create();
  if (!groups_done) return fail(std::move(groups_done.error()));
  Transcription transcription(recognizer, schedule, std::move(*groups_done), options.start_seconds,
                              out);
  Result<FfmpegInput> input =
      FfmpegInput::start(options.ffmpeg_program, options.audio_file, options.start_seconds);
  if (!input) return fail(std::move(input.error()));
  return transcription.run(*input);
}

// The callback captures this and uses groups_done_, so the object must stay at one address and the
// event must exist before the decoder can call back.
Transcription::Transcription(const Recognizer& recognizer, DecodeSchedule schedule,
                             EventFd groups_done, double start_seconds, FILE* out)
    : groups_done_(std::move(groups_done)),
      decoder_(recognizer, schedule, [this] { groups_done_.signal(); }),
      cutter_(start_seconds),
      out_(out) {}

Status Transcription::run(SampleInput& input) {
  for (;;) {
    Result<Ready> ready = wait_for_input(input.samples_fd(), groups_done_);
    if (!ready) return end_reading(input, fail(std::move(ready.error())));
    if (*ready == Ready::kGroupsDone) {
      if (Status written = write_done(); !written) {
        return end_on_failed_write(input, std::move(written));
      }
      // Samples may not be readable yet, and a read here could block, so it waits again.
      continue;
    }
    Result<SampleChunk> chunk = input.read();
    if (!chunk) return end_reading(input, fail(std::move(chunk.error())));
    if (!*chunk) return end_reading(input, {});
    for (Window& window : cutter_.push(**chunk)) {
      decoder_.add(std::move(window));
      // Makes room before the next window goes in. Unlike write_done, it does not ask whether the
      // oldest group is done.
      while (decoder_.closed_groups() >= kMostClosedGroups) {
        if (Status written = write_oldest(); !written) {
          return end_on_failed_write(input, std::move(written));
        }
      }
    }
    // Writes groups that finished while this chunk was handled. Their signal may still wake the
    // next wait, which then finds nothing to write.
    if (Status written = write_done(); !written) {
      return end_on_failed_write(input, std::move(written));
    }
  }
}

Status Transcription::end_reading(SampleInput& input, Status read) {
  Result<Status> ended = input.finish(read ? ReadingEnd::kEndOfStream : ReadingEnd::kStopped);
  // The remaining samples and the open group are decoded only if both the reading and the input
  // ended well. Otherwise they are left out, but groups already closed are still written.
  if (ended && *ended && read) {
    if (std::optional<Window> last = cutter_.finish()) decoder_.add(std::move(*last));
    decoder_.close_last_group();
  }
  Status written = write_closed();
  // Errors rank in this order: failing to finish the input, writing, reading, then the status the
  // input ended with. A failed write therefore hides a read error.
  if (!ended) return fail(std::move(ended.error()));
  if (!written) return written;
  if (!read) return read;
  return std::move(*ended);
}

// Stops the decoder first, as its results can no longer be written. Only a failure to finish the
// input outranks the write error; the status the input ended with is dropped, since it was cut
// short here.
Status Transcription::end_on_failed_write(SampleInput& input, Status written) {
  decoder_.stop();
  Result<Status> ended = input.finish(ReadingEnd::kStopped);
  if (!ended) return fail(std::move(ended.error()));
  return written;
}

Status Transcription::write_oldest() {
  const DecodedGroup group = decoder_.take_oldest();
  return write_transcript_line(group.end_seconds, group.words, out_);
}

// Stops at the first group that is not done, even if later ones are, which keeps the lines in
// order.
Status Transcription::write_done() {
  while (decoder_.oldest_done()) {
    if (Status written = write_oldest(); !written) return written;
  }
  return {};
}

// Counts closed groups rather than done ones, so groups still being decoded are written too.
Status Transcription::write_closed() {
  while (decoder_.closed_groups() > 0) {
    if (Status written = write_oldest(); !written) return written;
  }
  return {};
}
