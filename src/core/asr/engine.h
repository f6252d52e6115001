// The seam between recognition and the engine: a table of the engine's C
// functions. The real table calls sherpa-onnx; tests may supply a fake one.
// Immutable after creation; any thread may read it.
#pragma once

#include "asr/engine_api.h"

struct Engine {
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
const Engine& sherpa_engine();
