/*
 * Fills the table with sherpa-onnx's own functions, in the order of Engine's members; it is a
 * static constant, so callers share one object.
 */
#include "asr/engine.h"

const Engine& sherpa_engine() {
  static constexpr Engine kEngine{
      &SherpaOnnxCreateOfflineRecognizer,      &SherpaOnnxDestroyOfflineRecognizer,
      &SherpaOnnxCreateOfflineStream,          &SherpaOnnxDestroyOfflineStream,
      &SherpaOnnxAcceptWaveformOffline,        &SherpaOnnxDecodeOfflineStream,
      &SherpaOnnxDecodeMultipleOfflineStreams, &SherpaOnnxGetOfflineStreamResultAsJson,
      &SherpaOnnxDestroyOfflineStreamResultJson,
  };
  return kEngine;
}
