#include "run_error.h"

#include <cstdio>
#include <cstring>

RunError::RunError(std::string message) : message_(std::move(message)) {}

RunError::RunError(std::string message, RunError cause)
    : message_(std::move(message)), cause_(std::make_unique<RunError>(std::move(cause))) {}

RunError RunError::system(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in buffer.
  const char* description = strerror_r(errnum, buffer, sizeof buffer);
  return RunError(std::string(description) + " (os error " + std::to_string(errnum) + ")");
}

RunError::RunError(const RunError& other)
    : message_(other.message_),
      cause_(other.cause_ ? std::make_unique<RunError>(*other.cause_) : nullptr) {}

RunError& RunError::operator=(const RunError& other) {
  if (this != &other) *this = RunError(other);
  return *this;
}

std::string RunError::text() const {
  std::string out = message_;
  for (const RunError* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

std::string error_report(const RunError& error) { return "error: " + error.text() + "\n"; }

void write_error_report(const RunError& error) {
  const std::string report = error_report(error);
  std::fwrite(report.data(), 1, report.size(), stderr);
}
