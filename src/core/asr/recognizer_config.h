// The engine's recognizer configuration for a NeMo transducer model: the texts
// it points to and the record itself. Plain values; any thread may build them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "asr/engine_c_api.h"
#include "asr/provider.h"

// Owns every text the configuration record points to; must outlive the
// record's use in the create call.
struct RecognizerSetup {
  std::string encoder;
  std::string decoder;
  std::string joiner;
  std::string tokens;
  std::string provider;
  int32_t num_threads = 1;
};

// Chooses the model files in model_dir, taken as typed.
RecognizerSetup recognizer_setup(std::string_view model_dir, Provider provider,
                                 uint64_t engine_threads);

// The whole record zeroed, then the members this program uses set; its texts
// point into setup.
SherpaOnnxOfflineRecognizerConfig engine_config(const RecognizerSetup& setup);
