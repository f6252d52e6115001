// Containment of the engine's _Exit while the model loads, and the guarded
// load itself. The engine's exceptions are caught in core, at its create call;
// an _Exit can only be replaced by a definition in the executable, so this
// half of the containment lives in the program. The guard is made and dropped
// on the driver's thread; the _Exit it arms may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "asr/provider.h"
#include "asr/recognizer.h"
#include "run_error.h"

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

// create_recognizer under a guard whose report is the load error's, so that
// an engine that ends the process itself still ends it with that report.
[[nodiscard]] Result<Recognizer> load_model(const std::string& model_dir, Provider provider,
                                            uint64_t engine_threads);
