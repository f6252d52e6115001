// What a loop that waits on other descriptors too reads samples from: ffmpeg
// (FfmpegInput), or a test's stand-in; and the one outcome of its end.
// Passive: nothing here waits on its own but where a call says so. One
// thread at a time uses an input.
#pragma once

#include <optional>

#include "audio/sample_reader.h"
#include "run_error.h"

// How reading ended, for finish.
enum class ReadingEnd {
  kEndOfStream,  // the samples ended
  kStopped,      // stopped early, by an error
};

// What finish found of the input's end.
struct InputEnd {
  enum class Kind {
    kComplete,  // every sample came, or reading was stopped and there is nothing to say
    kFailed,    // the source did not deliver all of its samples (ffmpeg failed)
    kUnsure,    // the source's end could not be made sure of (waiting for ffmpeg failed)
  };
  Kind kind = Kind::kComplete;
  std::optional<RunError> error;  // why, for kFailed and kUnsure

  static InputEnd complete() { return {}; }
  static InputEnd failed(RunError why) { return {Kind::kFailed, std::move(why)}; }
  static InputEnd unsure(RunError why) { return {Kind::kUnsure, std::move(why)}; }
};

class SampleInput {
 public:
  virtual ~SampleInput() = default;

  // Readable (poll) when read would not block.
  virtual int samples_fd() const = 0;

  // One read: its samples, or the end.
  [[nodiscard]] virtual Result<SampleChunk> read() = 0;

  // Once, when reading is over.
  [[nodiscard]] virtual InputEnd finish(ReadingEnd end) = 0;
};
