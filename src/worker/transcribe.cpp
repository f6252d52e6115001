#include "transcribe.h"

#include "asr/batch_decoder.h"
#include "output_lines.h"

Status transcribe_windows(const Recognizer& recognizer, std::vector<Window>& pending) {
  if (pending.empty()) return {};
  const double end = window_end_seconds(pending.back());
  std::vector<Word> words = decode_windows(recognizer, pending);
  pending.clear();
  return write_transcript_line(end, words);
}

PendingWindows::PendingWindows(const Recognizer& recognizer, double start_seconds)
    : recognizer_(recognizer),
      cutter_(start_seconds),
      threshold_(handoff_threshold(recognizer.workers(), recognizer.batch())) {}

Status PendingWindows::consume(std::span<const float> chunk) {
  for (Window& window : cutter_.push(chunk)) pending_.push_back(std::move(window));
  if (pending_.size() >= threshold_) return transcribe_windows(recognizer_, pending_);
  return {};
}

Status PendingWindows::finish() {
  if (std::optional<Window> last = cutter_.finish()) pending_.push_back(std::move(*last));
  return transcribe_windows(recognizer_, pending_);
}
