// The engine's offline recognizer for a NeMo transducer, with the two counts
// that steer batch decoding. Created and destroyed on the driver's thread;
// between the two, any number of threads may decode with it at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "asr/engine.h"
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

// The file to load for one network ("encoder", "decoder" or "joiner").
std::string find_model_file(std::string_view model_dir, std::string_view network);

// Loads the model in model_dir; any refusal of the engine gives
// "failed to load model from {model_dir}".
Result<Recognizer> create_recognizer(const std::string& model_dir, Provider provider,
                                     ThreadPlan plan, uint64_t batch_size,
                                     const Engine& engine = sherpa_engine());

void destroy_recognizer(Recognizer recognizer);
