// The engine's offline recognizer for a NeMo transducer: the loaded model and
// nothing of how it is used. Created and destroyed on the driver's thread;
// between the two, any number of threads may decode with it at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "asr/engine_functions.h"
#include "asr/engine_handle.h"
#include "asr/provider.h"
#include "run_error.h"

class Recognizer {
 public:
  // Takes ownership of handle, which must not be null.
  Recognizer(const EngineFunctions& engine, const SherpaOnnxOfflineRecognizer* handle)
      : engine_(&engine), handle_(handle, engine.destroy_recognizer) {}

  const EngineFunctions& engine() const { return *engine_; }
  const SherpaOnnxOfflineRecognizer* handle() const { return handle_.get(); }

 private:
  const EngineFunctions* engine_;
  EngineHandle<SherpaOnnxOfflineRecognizer> handle_;
};

// "failed to load model from {model_dir}": the one error of a refused load, also
// for the driver to prepare before the engine can end the process itself.
[[nodiscard]] RunError model_load_error(std::string_view model_dir);

// Loads the model in model_dir (taken as typed) for engine_threads threads;
// any refusal of the engine, a null result or an exception out of its create
// call, gives "failed to load model from {model_dir}". The engine's exceptions
// are caught here, at the call; its _Exit can only be caught by the program
// (see the driver's exit guard).
[[nodiscard]] Result<Recognizer> create_recognizer(
    const std::string& model_dir, Provider provider, uint64_t engine_threads,
    const EngineFunctions& engine = sherpa_engine_functions());
