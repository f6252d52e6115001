#include "transcribe.h"

#include <optional>
#include <utility>

#include "audio/stream_audio.h"
#include "json.h"
#include "output_lines.h"
#include "process/event_fd.h"

Status transcribe_file(const Options& options, const Recognizer& recognizer,
                       DecodeSchedule schedule, FILE* out) {
  if (Status ready = write_json_line(JsonValue::object().set("ready", JsonValue(true)), out);
      !ready) {
    return ready;
  }
  Result<UniqueFd> decoded = create_event_fd();
  if (!decoded) return fail(std::move(decoded.error()));
  GroupDecoder decoder(recognizer, schedule, std::move(*decoded));
  PendingWindows pending(decoder, options.start_seconds, out);
  Status streamed = stream_audio(
      options.ffmpeg_program, options.audio_file, options.start_seconds,
      [&pending](std::span<const float> chunk) { return pending.consume(chunk); },
      decoder.ready_fd());
  return pending.finish(std::move(streamed));
}

PendingWindows::PendingWindows(GroupDecoder& decoder, double start_seconds, FILE* out)
    : decoder_(decoder), cutter_(start_seconds), out_(out) {}

Status PendingWindows::consume(std::span<const float> chunk) {
  for (Window& window : cutter_.push(chunk)) {
    decoder_.add(std::move(window));
    // Two groups at most: the next one is not read while this one and the
    // one before it are both held.
    while (decoder_.closed_groups() > 1) {
      if (Status written = write_oldest(); !written) return written;
    }
  }
  return write_done();
}

Status PendingWindows::finish(Status streamed) {
  if (write_failed_) return streamed;
  if (streamed) {
    if (std::optional<Window> last = cutter_.finish()) decoder_.add(std::move(*last));
    decoder_.close_last_group();
  }
  if (Status written = write_closed(); !written) return written;
  return streamed;
}

Status PendingWindows::write_oldest() {
  const DecodedGroup group = decoder_.take_oldest();
  Status written = write_transcript_line(group.end_seconds, group.words, out_);
  write_failed_ = !written;
  return written;
}

Status PendingWindows::write_done() {
  while (decoder_.oldest_done()) {
    if (Status written = write_oldest(); !written) return written;
  }
  return {};
}

Status PendingWindows::write_closed() {
  while (decoder_.closed_groups() > 0) {
    if (Status written = write_oldest(); !written) return written;
  }
  return {};
}
