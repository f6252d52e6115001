#include "asr/recognizer_config.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "asr/model_files.h"
#include "audio/window.h"

RecognizerSetup recognizer_setup(std::string_view model_dir, Provider provider,
                                 uint64_t engine_threads) {
  RecognizerSetup setup;
  setup.encoder = find_model_file(model_dir, "encoder");
  setup.decoder = find_model_file(model_dir, "decoder");
  setup.joiner = find_model_file(model_dir, "joiner");
  setup.tokens = join_model_path(model_dir, "tokens.txt");
  setup.provider = std::string(provider_text(provider));
  // The engine's field is 32-bit signed; a larger count must not wrap negative.
  constexpr uint64_t kMaxThreads = std::numeric_limits<int32_t>::max();
  setup.num_threads = static_cast<int32_t>(std::min(engine_threads, kMaxThreads));
  return setup;
}

SherpaOnnxOfflineRecognizerConfig engine_config(const RecognizerSetup& setup) {
  SherpaOnnxOfflineRecognizerConfig config;
  // Padding included, so that members of other model families and any byte the
  // engine might read are zero.
  std::memset(&config, 0, sizeof config);
  config.feat_config.sample_rate = static_cast<int32_t>(kSamplesPerSecond);
  config.feat_config.feature_dim = 80;
  config.model_config.transducer.encoder = setup.encoder.c_str();
  config.model_config.transducer.decoder = setup.decoder.c_str();
  config.model_config.transducer.joiner = setup.joiner.c_str();
  config.model_config.tokens = setup.tokens.c_str();
  config.model_config.num_threads = setup.num_threads;
  config.model_config.debug = 0;
  config.model_config.provider = setup.provider.c_str();
  config.model_config.model_type = "nemo_transducer";
  config.lm_config.scale = 1.0F;
  // A null decoding method lets the engine apply its own default.
  config.decoding_method = nullptr;
  config.max_active_paths = 4;
  return config;
}
