#include "transcription.h"

#include <optional>
#include <utility>

#include "loop_wait.h"
#include "output_lines.h"

namespace {

// Closed groups held before reading waits for the oldest: one being decoded
// and the next queued behind it, so that the decoder never runs dry while
// the oldest's last window finishes, and memory stays flat in the input's
// length. A read of ffmpeg's (kSampleReadBytes) completes at most one
// window, so no read takes the loop past it.
constexpr size_t kClosedGroupsHeldWhileReading = 2;

}  // namespace

Result<Transcription> Transcription::create(const Recognizer& recognizer, DecodeSchedule schedule,
                                            double start_seconds, FILE* out) {
  Result<EventFd> groups_done = EventFd::create();
  if (!groups_done) return fail(std::move(groups_done.error()));
  return Result<Transcription>(std::in_place, Key(), recognizer, schedule, std::move(*groups_done),
                               start_seconds, out);
}

Transcription::Transcription(Key, const Recognizer& recognizer, DecodeSchedule schedule,
                             EventFd groups_done, double start_seconds, FILE* out)
    : groups_done_(std::move(groups_done)),
      decoder_(recognizer, schedule, [this] { groups_done_.signal(); }),
      cutter_(start_seconds),
      out_(out) {}

Status Transcription::run(SampleInput& input) { return finish(input, read_to_end(input)); }

Transcription::ReadingStop Transcription::read_to_end(SampleInput& input) {
  for (;;) {
    const bool may_read = decoder_.closed_groups() < kClosedGroupsHeldWhileReading;
    Result<Wake> wake =
        wait_for_samples_or_groups(may_read ? input.samples_fd() : -1, groups_done_);
    if (!wake) return {.error = std::move(wake.error())};
    if (*wake == Wake::kSamples) {
      Result<SampleChunk> chunk = input.read();
      if (!chunk) return {.error = std::move(chunk.error())};
      if (!*chunk) return {};
      for (Window& window : cutter_.push(**chunk)) decoder_.add(std::move(window));
    }
    if (Status written = write_lines_decoded_so_far(); !written) {
      return {.error = std::move(written.error()), .write_failed = true};
    }
  }
}

Status Transcription::finish(SampleInput& input, ReadingStop reading) {
  const bool samples_ended = !reading.error;
  // Windows not begun are never decoded once nothing more can be written.
  if (reading.write_failed) decoder_.stop();
  InputEnd end = input.finish(samples_ended ? ReadingEnd::kEndOfStream : ReadingEnd::kStopped);
  if (samples_ended && end.kind == InputEnd::Kind::kComplete) {
    if (std::optional<Window> last = cutter_.finish()) decoder_.add(std::move(*last));
    decoder_.close_last_group();
  }
  const Status written = reading.write_failed ? Status() : wait_and_write_every_closed_group();
  // The first failure in this order is the run's.
  if (end.kind == InputEnd::Kind::kUnsure) return fail(std::move(*end.error));
  if (!written) return written;
  if (reading.error) return fail(std::move(*reading.error));
  if (end.error) return fail(std::move(*end.error));
  return {};
}

Status Transcription::write_lines_decoded_so_far() {
  while (std::optional<DecodedGroup> group = decoder_.take_oldest()) {
    if (Status written = write_transcript_line(group->end_seconds, group->words, out_); !written) {
      return written;
    }
  }
  return {};
}

Status Transcription::wait_and_write_every_closed_group() {
  for (;;) {
    if (Status written = write_lines_decoded_so_far(); !written) return written;
    if (decoder_.closed_groups() == 0) return {};
    if (Result<Wake> wake = wait_for_samples_or_groups(-1, groups_done_); !wake) {
      return fail(std::move(wake.error()));
    }
  }
}
