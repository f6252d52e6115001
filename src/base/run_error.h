// The one error value of the programs: a message and a chain of causes, and
// the report of a failed run. Plain value type; any thread may create and
// move one.
#pragma once

#include <expected>
#include <memory>
#include <string>

class RunError {
 public:
  explicit RunError(std::string message);
  RunError(std::string message, RunError cause);

  // The C library's description of errnum, then " (os error N)".
  static RunError system(int errnum);

  RunError(const RunError& other);
  RunError& operator=(const RunError& other);
  RunError(RunError&&) noexcept = default;
  RunError& operator=(RunError&&) noexcept = default;
  ~RunError() = default;

  // The next error of the chain, or none: what a caller reads to tell an
  // error from the ones it wraps (the fuzz target of the options does).
  const RunError* cause() const { return cause_.get(); }

  // The message, then ": " and each cause's text in order.
  std::string text() const;

 private:
  std::string message_;
  std::unique_ptr<RunError> cause_;
};

template <class T>
using Result = std::expected<T, RunError>;
using Status = std::expected<void, RunError>;

inline std::unexpected<RunError> fail(RunError error) { return std::unexpected(std::move(error)); }

// "error: ", the message and each cause, and one line feed: the one report
// of a failed run on standard error, the worker's and worker-captions's.
[[nodiscard]] std::string error_report(const RunError& error);

// error_report written to standard error in one write, so that the reader
// gets the report as one piece (standard error is not buffered).
void write_error_report(const RunError& error);
