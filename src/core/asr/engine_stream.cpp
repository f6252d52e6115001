#include "asr/engine_stream.h"

#include <cstdint>

EngineStream::EngineStream(const Recognizer& recognizer)
    : engine_(&recognizer.engine()),
      handle_(engine_->create_stream(recognizer.handle()), engine_->destroy_stream) {}

void EngineStream::accept(const Window& window) const {
  // A window is at most 30 s long, far within the engine's 32-bit count.
  engine_->accept_waveform(handle_.get(), static_cast<int32_t>(kSamplesPerSecond),
                           window.samples.data(), static_cast<int32_t>(window.samples.size()));
}
