// One engine stream, fed one window and destroyed with its owner. Created,
// fed, decoded, read and destroyed on one thread.
#pragma once

#include <utility>

#include "asr/recognizer.h"
#include "audio/window.h"

class EngineStream {
 public:
  explicit EngineStream(const Recognizer& recognizer);
  EngineStream(EngineStream&& other) noexcept
      : engine_(other.engine_), handle_(std::exchange(other.handle_, nullptr)) {}
  EngineStream& operator=(EngineStream&&) = delete;
  EngineStream(const EngineStream&) = delete;
  EngineStream& operator=(const EngineStream&) = delete;
  ~EngineStream();

  const SherpaOnnxOfflineStream* handle() const { return handle_; }

  // Hands the window's samples to the engine, at the program's sample rate.
  void accept(const Window& window) const;

 private:
  const EngineFunctions* engine_;
  const SherpaOnnxOfflineStream* handle_;
};
