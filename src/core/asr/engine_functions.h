// The seam between recognition and the engine: a table of pointers to the
// engine's C functions, which engine_c_api.h declares. The real table calls
// sherpa-onnx; tests supply fake ones. Immutable after creation; any thread
// may read it.
#pragma once

#include "asr/engine_c_api.h"

struct EngineFunctions {
  decltype(&SherpaOnnxCreateOfflineRecognizer) create_recognizer;
  decltype(&SherpaOnnxDestroyOfflineRecognizer) destroy_recognizer;
  decltype(&SherpaOnnxCreateOfflineStream) create_stream;
  decltype(&SherpaOnnxDestroyOfflineStream) destroy_stream;
  decltype(&SherpaOnnxAcceptWaveformOffline) accept_waveform;
  decltype(&SherpaOnnxDecodeOfflineStream) decode_stream;
  decltype(&SherpaOnnxDecodeMultipleOfflineStreams) decode_streams;
  decltype(&SherpaOnnxGetOfflineStreamResultAsJson) result_json;
  decltype(&SherpaOnnxDestroyOfflineStreamResultJson) destroy_result_json;
};

// The table of the real engine library.
const EngineFunctions& sherpa_engine_functions();
