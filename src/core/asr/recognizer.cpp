#include "asr/recognizer.h"

#include <utility>

#include "asr/recognizer_config.h"

Recognizer::Recognizer(const EngineFunctions& engine, const SherpaOnnxOfflineRecognizer* handle)
    : engine_(&engine), handle_(handle) {}

Recognizer::Recognizer(Recognizer&& other) noexcept
    : engine_(other.engine_), handle_(std::exchange(other.handle_, nullptr)) {}

Recognizer& Recognizer::operator=(Recognizer&& other) noexcept {
  if (this != &other) {
    release();
    engine_ = other.engine_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Recognizer::~Recognizer() { release(); }

void Recognizer::release() noexcept {
  if (handle_ != nullptr) engine_->destroy_recognizer(std::exchange(handle_, nullptr));
}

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

void destroy_recognizer(Recognizer recognizer) { recognizer.release(); }
