// The program's own _Exit. The engine calls _Exit(-1) from inside its create
// call when a valid ONNX file lacks the metadata it expects, which would end
// the run with status 255 and no error report. The engine library imports
// _Exit from the C library by name, and a function of that name defined in
// the executable takes its place for the library's calls (the executable
// exports it because the library refers to it). Redirecting _Exit only while
// the model loads turns that exit into the program's one load error; at any
// other time it is the C library's _Exit. It lives in the guard's file so that
// any use of the guard (load_model's) links it into the executable.
#include "engine_exit_guard.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "process/descriptors.h"

namespace {

// Any thread may call _Exit; the guard is made and dropped on the driver's.
std::atomic<const EngineExitGuard*> armed_guard{nullptr};

[[noreturn]] void exit_group(int status) {
  for (;;) ::syscall(SYS_exit_group, status);
}

}  // namespace

// Only system calls here: no allocation, no lock, no exit handler, so it is as
// safe as the C library's from a signal handler or any thread.
extern "C" void _Exit(int status) noexcept {
  if (const EngineExitGuard* guard = armed_guard.load()) {
    // A failed write leaves nowhere to report to.
    [[maybe_unused]] const int failed = write_all(STDERR_FILENO, guard->report_line());
    exit_group(1);
  }
  exit_group(status);
}

EngineExitGuard::EngineExitGuard(std::string_view report_line) : report_line_(report_line) {
  armed_guard.store(this);
}

EngineExitGuard::~EngineExitGuard() { armed_guard.store(nullptr); }
