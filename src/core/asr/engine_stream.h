// One engine stream, fed one window and destroyed with its owner. Created,
// fed, decoded, read and destroyed on one thread.
#pragma once

#include "asr/engine_handle.h"
#include "asr/recognizer.h"
#include "audio/window.h"

class EngineStream {
 public:
  explicit EngineStream(const Recognizer& recognizer);

  const SherpaOnnxOfflineStream* handle() const { return handle_.get(); }

  // Hands the window's samples to the engine, at the program's sample rate.
  void accept(const Window& window) const;

 private:
  const EngineFunctions* engine_;
  EngineHandle<SherpaOnnxOfflineStream> handle_;
};
