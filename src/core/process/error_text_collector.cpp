#include "process/error_text_collector.h"

#include <unistd.h>

#include "text/utf8.h"

namespace {

constexpr size_t kErrorReadBytes = 4096;

void collect(UniqueFd errors, std::string& text) {
  std::string bytes;
  char buffer[kErrorReadBytes];
  for (;;) {
    const ssize_t n =
        retry_interrupted([&] { return ::read(errors.get(), buffer, sizeof buffer); });
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  errors.reset();
  text = lossy_utf8(bytes);
}

}  // namespace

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
