#include "process/error_text_collector.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "text/utf8.h"

namespace {

constexpr size_t kErrorReadBytes = 4096;
// The longest UTF-8 sequence less its lead byte.
constexpr size_t kMostContinuationBytes = 3;

// The head without a sequence that the end of the head cuts short.
std::string_view without_cut_sequence(std::string_view head) {
  for (size_t back = 1; back <= kMostContinuationBytes + 1 && back <= head.size(); ++back) {
    const size_t i = head.size() - back;
    if (is_continuation_byte(head[i])) continue;
    return announced_length(head[i]) > back ? head.substr(0, i) : head;
  }
  return head;
}

// The tail without the continuation bytes of a sequence that began before it.
std::string_view without_cut_continuation(std::string_view tail) {
  size_t skip = 0;
  while (skip < kMostContinuationBytes && skip < tail.size() && is_continuation_byte(tail[skip]))
    ++skip;
  return tail.substr(skip);
}

void collect(UniqueFd errors, std::string& text) {
  BoundedErrorText bytes;
  char buffer[kErrorReadBytes];
  for (;;) {
    const ssize_t n =
        retry_interrupted([&] { return ::read(errors.get(), buffer, sizeof buffer); });
    if (n <= 0) break;
    bytes.append(std::string_view(buffer, static_cast<size_t>(n)));
  }
  errors.reset();
  text = bytes.text();
}

}  // namespace

void BoundedErrorText::append(std::string_view bytes) {
  total_ += bytes.size();
  const size_t to_head = std::min(kErrorTextHeadBytes - head_.size(), bytes.size());
  head_.append(bytes.substr(0, to_head));
  tail_.append(bytes.substr(to_head));
  // Dropped in blocks, so that each byte is moved a bounded number of times.
  if (tail_.size() > 2 * kErrorTextTailBytes) tail_.erase(0, tail_.size() - kErrorTextTailBytes);
}

std::string BoundedErrorText::text() const {
  if (total_ <= kErrorTextBytes) return lossy_utf8(head_ + tail_);
  const std::string_view head = without_cut_sequence(head_);
  const std::string_view tail =
      without_cut_continuation(std::string_view(tail_).substr(tail_.size() - kErrorTextTailBytes));
  const size_t left_out = total_ - head.size() - tail.size();
  return lossy_utf8(head) + "\n[... " + std::to_string(left_out) + " bytes left out ...]\n" +
         lossy_utf8(tail);
}

ErrorTextCollector::ErrorTextCollector(UniqueFd errors)
    : text_(std::make_shared<std::string>()),
      thread_([errors = std::move(errors), text = text_]() mutable {
        collect(std::move(errors), *text);
      }) {}

ErrorTextCollector::~ErrorTextCollector() {
  if (thread_.joinable()) thread_.detach();
}

std::string ErrorTextCollector::join() {
  if (!thread_.joinable()) return {};
  thread_.join();
  return std::move(*text_);
}

void ErrorTextCollector::detach() {
  if (thread_.joinable()) thread_.detach();
}
