// The run sequence of the program and the pieces of it that main and the
// tests call on their own. Main thread only; prepare_process before any
// other thread exists.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "asr/decode_schedule.h"
#include "asr/provider.h"
#include "asr/recognizer.h"
#include "options.h"
#include "run_error.h"

// Reopens descriptors 0, 1 and 2 on "/dev/null" where they are closed, so
// that later descriptors never take their numbers, and ignores the broken-pipe
// signal, so that a reader that goes away shows up as a write error.
void prepare_process();

// create_recognizer under a guard whose report is the load error's, so that
// an engine that ends the process itself still ends it with that report.
[[nodiscard]] Result<Recognizer> load_model(const std::string& model_dir, Provider provider,
                                            uint64_t engine_threads);

// The ready line, then the lines of options.audio_file, on out.
[[nodiscard]] Status transcribe_file(const Options& options, const Recognizer& recognizer,
                                     DecodeSchedule schedule, FILE* out = stdout);

// The arguments after the program name. Returns the run's first error; writes
// nothing to standard error.
[[nodiscard]] Status run(std::span<const std::string> arguments);
