/*
 * Binds each entry of the engine table to the real sherpa-onnx function from whose declaration the
 * entry takes its type.
 */
#include "asr/engine_functions.h"

const EngineFunctions& sherpa_engine_functions() {
  // Built at compile time with static lifetime, so the pointers that recognizers and streams keep
  // to it stay valid.
  static constexpr EngineFunctions kEngine{
      .create_recognizer = &SherpaOnnxCreateOfflineRecognizer,
      .destroy_recognizer = &SherpaOnnxDestroyOfflineRecognizer,
      .create_stream = &SherpaOnnxCreateOfflineStream,
      .destroy_stream = &SherpaOnnxDestroyOfflineStream,
      .accept_waveform = &SherpaOnnxAcceptWaveformOffline,
      .decode_stream = &SherpaOnnxDecodeOfflineStream,
      .decode_streams = &SherpaOnnxDecodeMultipleOfflineStreams,
      .result_json = &SherpaOnnxGetOfflineStreamResultAsJson,
      .destroy_result_json = &SherpaOnnxDestroyOfflineStreamResultJson,
  };
  return kEngine;
}
