// The model loaded under the engine exit guard. Driver's thread.
#pragma once

#include <cstdint>
#include <string>

#include "asr/provider.h"
#include "asr/recognizer.h"
#include "run_error.h"

// create_recognizer under a guard whose report is the load error's, so that
// an engine that ends the process itself still ends it with that report.
[[nodiscard]] Result<Recognizer> load_model(const std::string& model_dir, Provider provider,
                                            uint64_t engine_threads);
