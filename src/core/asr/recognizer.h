// The engine's offline recognizer for a NeMo transducer, with the two counts
// that steer batch decoding. Created and destroyed on the driver's thread;
// between the two, any number of threads may decode with it at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "asr/engine.h"
#include "asr/model_files.h"
#include "asr/provider.h"
#include "asr/thread_plan.h"
#include "run_error.h"

class Recognizer {
 public:
  // Takes ownership of handle, which must not be null.
  Recognizer(const Engine& engine, const SherpaOnnxOfflineRecognizer* handle, uint64_t workers,
             uint64_t batch);
  Recognizer(Recognizer&& other) noexcept;
  Recognizer& operator=(Recognizer&& other) noexcept;
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;
  ~Recognizer();

  const Engine& engine() const { return *engine_; }
  const SherpaOnnxOfflineRecognizer* handle() const { return handle_; }
  uint64_t workers() const { return workers_; }
  uint64_t batch() const { return batch_; }

 private:
  friend void destroy_recognizer(Recognizer recognizer);
  void release() noexcept;

  const Engine* engine_;
  const SherpaOnnxOfflineRecognizer* handle_;
  uint64_t workers_;
  uint64_t batch_;
};

// "failed to load model from {model_dir}": the one error of a refused load, also
// for the driver to prepare before the engine can end the process itself.
RunError model_load_error(std::string_view model_dir);

// Loads the model in model_dir (taken as typed); any refusal of the engine,
// a null result or an exception out of its create call, gives
// "failed to load model from {model_dir}". batch_size 0 is read as 1.
Result<Recognizer> create_recognizer(const std::string& model_dir, Provider provider,
                                     ThreadPlan plan, uint64_t batch_size,
                                     const Engine& engine = sherpa_engine());

// Releases the engine's recognizer; the only way besides the destructor.
void destroy_recognizer(Recognizer recognizer);
