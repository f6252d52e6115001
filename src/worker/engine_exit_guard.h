// Containment of the engine's _Exit while the model loads. The engine's exceptions are caught in
// core, at its create call; an _Exit can only be replaced by a definition in the executable, so
// this half of the containment lives in the program. The guard is made and dropped on the driver's
// thread; the _Exit it arms may run on any thread.
#pragma once

#include <string>
#include <string_view>

// While alive, an _Exit from anywhere in the process (the engine calls it on a
// model of another family) writes report_line to standard error and ends the
// process with status 1. The line is copied here, before arming, because _Exit
// must not allocate. One guard at a time.
class EngineExitGuard {
 public:
  explicit EngineExitGuard(std::string_view report_line);
  EngineExitGuard(const EngineExitGuard&) = delete;
  EngineExitGuard& operator=(const EngineExitGuard&) = delete;
  ~EngineExitGuard();

  std::string_view report_line() const { return report_line_; }

 private:
  std::string report_line_;
};
