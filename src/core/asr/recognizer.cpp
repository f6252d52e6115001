#include "asr/recognizer.h"

#include <utility>

#include "asr/recognizer_config.h"

namespace {

// The engine lets a C++ exception escape from its create call when a model
// file is not ONNX at all; uncaught it would abort the process, so it ends
// here as a refusal like any other.
const SherpaOnnxOfflineRecognizer* create_contained(
    const EngineFunctions& engine, const SherpaOnnxOfflineRecognizerConfig& config) {
  try {
    return engine.create_recognizer(&config);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

RunError model_load_error(std::string_view model_dir) {
  return RunError("failed to load model from " + std::string(model_dir));
}

Result<Recognizer> create_recognizer(const std::string& model_dir, Provider provider,
                                     uint64_t engine_threads, const EngineFunctions& engine) {
  const SherpaOnnxOfflineRecognizer* handle = nullptr;
  {
    // The texts live only for the call.
    const RecognizerSetup setup = recognizer_setup(model_dir, provider, engine_threads);
    handle = create_contained(engine, engine_config(setup));
  }
  if (handle == nullptr) return fail(model_load_error(model_dir));
  return Recognizer(engine, handle);
}
