#include "transcribe.h"

#include <optional>
#include <utility>

#include "output_lines.h"
#include "process/event_fd.h"

PendingWindows::PendingWindows(GroupDecoder& decoder, DecodeSchedule schedule, double start_seconds)
    : decoder_(decoder), cutter_(start_seconds), groups_(handoff_threshold(schedule)) {}

Status PendingWindows::consume(std::span<const float> chunk) {
  for (Window& window : cutter_.push(chunk)) {
    if (Status added = add(std::move(window)); !added) return added;
  }
  return {};
}

ReadHooks PendingWindows::read_hooks() {
  return {.ready_fd = decoder_.ready_fd(),
          .on_ready = [this] { return write_decoded(); },
          // Closed groups are still decoded and written when the stream
          // fails, as if reading had waited for them; the open one is dropped.
          .on_end = [this] { return write_closed(); }};
}

Status PendingWindows::finish() {
  if (std::optional<Window> last = cutter_.finish()) {
    if (Status added = add(std::move(*last)); !added) return added;
  }
  if (decoder_.has_open_group()) decoder_.close_group();
  return write_closed();
}

Status PendingWindows::add(Window window) {
  decoder_.add(std::move(window));
  if (!groups_.add()) return {};
  decoder_.close_group();
  // Two groups at most: the next one is not read while this one and the one
  // before it are both held.
  while (decoder_.closed_groups() > 1) {
    if (Status written = write_oldest(); !written) return written;
  }
  return {};
}

Status PendingWindows::write_oldest() {
  const DecodedGroup group = decoder_.take_oldest();
  return write_transcript_line(group.end_seconds, group.words);
}

Status PendingWindows::write_decoded() {
  drain_event(decoder_.ready_fd());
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
