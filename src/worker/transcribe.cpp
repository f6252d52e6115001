#include "transcribe.h"

#include <optional>
#include <utility>

#include "asr/decode_windows.h"
#include "output_lines.h"

Status transcribe_windows(const Recognizer& recognizer, DecodeSchedule schedule,
                          std::vector<Window>& pending) {
  if (pending.empty()) return {};
  const double end = window_end_seconds(pending.back());
  std::vector<Word> words = decode_windows(recognizer, schedule, pending);
  pending.clear();
  return write_transcript_line(end, words);
}

PendingWindows::PendingWindows(const Recognizer& recognizer, DecodeSchedule schedule,
                               double start_seconds)
    : recognizer_(recognizer),
      schedule_(schedule),
      cutter_(start_seconds),
      groups_(handoff_threshold(schedule)) {}

Status PendingWindows::consume(std::span<const float> chunk) {
  for (Window& window : cutter_.push(chunk)) {
    if (std::optional<std::vector<Window>> group = groups_.add(std::move(window))) {
      if (Status done = transcribe_windows(recognizer_, schedule_, *group); !done) return done;
    }
  }
  return {};
}

Status PendingWindows::finish() {
  if (std::optional<Window> last = cutter_.finish()) {
    if (std::optional<std::vector<Window>> group = groups_.add(std::move(*last))) {
      return transcribe_windows(recognizer_, schedule_, *group);
    }
  }
  std::vector<Window> rest = groups_.take_rest();
  return transcribe_windows(recognizer_, schedule_, rest);
}
