// The engine's C API (sherpa-onnx 1.13.8) as this program uses it, declared in
// our own words: the configuration record with every member of that release in
// the same order, and the nine functions called. Layout checked below. Code
// calls them through the table of engine_functions.h, never directly.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Both types stay incomplete here, so the program can hold and pass pointers to them but never
// copy one or know its size. Each object comes from the engine's create function and goes back to
// the matching destroy function.
struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct SherpaOnnxOfflineParaformerModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
  const char* model;
};

// Four pointers and three 32-bit members make 44 bytes, which alignment rounds up to 48. In the
// whole record this part spans bytes 48 to 95, so tdnn starts at 96 and tokens at 104.
struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineTdnnModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  int32_t use_itn;
};

struct SherpaOnnxOfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};

struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};

struct SherpaOnnxOfflineDolphinModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineZipformerCtcModelConfig {
  const char* model;
};

// The lone 32-bit member at the end is followed by four bytes of padding, giving 40 bytes rather
// than 36.
struct SherpaOnnxOfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  int32_t use_pnc;
};

struct SherpaOnnxOfflineWenetCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineMedAsrCtcModelConfig {
  const char* model;
};

// Member order matters to the padding: itn sits at 72 within this record, four unused bytes
// follow, and hotwords starts at 80, for 88 bytes in all.
struct SherpaOnnxOfflineFunASRNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};

struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
  const char* model;
};

// Five 32-bit members end at byte 52, so hotwords is aligned to 56 and the record takes 64 bytes.
struct SherpaOnnxOfflineQwen3ASRModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
};

struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  int32_t use_punct;
  int32_t use_itn;
};

// The model families lie side by side, not in a union, so the ones not in use are still there for
// the engine to read. engine_config therefore zeroes the whole record and then fills only
// transducer and the shared members.
struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;
  const char* tokens;
  // Signed 32-bit: recognizer_setup caps the requested count before it gets here, so 3000000000
  // arrives as 2147483647.
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineDolphinModelConfig dolphin;
  SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
  SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
  SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
  SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
  SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct SherpaOnnxOfflineLMConfig {
  const char* model;
  float scale;
};

struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

// Holds bare pointers and owns no text. The strings engine_config points to belong to a
// RecognizerSetup, which must therefore live until the create call has returned.
struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
};

// A null result means the model was refused. A non-null one is owned by the caller, which here is
// a Recognizer whose handle destroys it.
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(
    const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(
    const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
// n counts floats, not bytes, and samples must point to at least that many.
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate,
                                     const float* samples, int32_t n);
// Nothing is returned, so a caller learns how decoding went only from the result it then asks of
// the stream.
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);
// streams is an array of n pointers. The pointers are to const streams but the array itself is not
// const, so a caller needs a modifiable array to pass.
void SherpaOnnxDecodeMultipleOfflineStreams(const SherpaOnnxOfflineRecognizer* recognizer,
                                            const SherpaOnnxOfflineStream** streams, int32_t n);
// The text belongs to the engine and must go back through
// SherpaOnnxDestroyOfflineStreamResultJson, not free or delete. read_result also allows for a
// null.
const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);

}  // extern "C"

// The members this program sets, where release 1.13.8 has them on x86-64.
#define WORKER_CHECK_OFFSET(member, offset)                                      \
  static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, member) == (offset), \
                "engine configuration layout: " #member)
// The last member, hr, starts at 584 and holds three 8-byte pointers: 584 + 24 = 608. A pointer
// added at the end would pass every offset check below and be caught only here.
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 608, "engine configuration size");
WORKER_CHECK_OFFSET(feat_config.sample_rate, 0);
WORKER_CHECK_OFFSET(feat_config.feature_dim, 4);
WORKER_CHECK_OFFSET(model_config.transducer.encoder, 8);
WORKER_CHECK_OFFSET(model_config.transducer.decoder, 16);
WORKER_CHECK_OFFSET(model_config.transducer.joiner, 24);
// 8 for feat_config, then 24 + 8 + 8 + 48 + 8 for the five model records before it, gives 104.
WORKER_CHECK_OFFSET(model_config.tokens, 104);
WORKER_CHECK_OFFSET(model_config.num_threads, 112);
WORKER_CHECK_OFFSET(model_config.debug, 116);
WORKER_CHECK_OFFSET(model_config.provider, 120);
WORKER_CHECK_OFFSET(model_config.model_type, 128);
// cohere_transcribe starts at 480, and three pointers and one 32-bit member precede use_itn: 480 +
// 24 + 4 = 508. A pointer too many or too few in the families before it would move this offset.
WORKER_CHECK_OFFSET(model_config.cohere_transcribe.use_itn, 508);
WORKER_CHECK_OFFSET(lm_config.model, 512);
WORKER_CHECK_OFFSET(lm_config.scale, 520);
WORKER_CHECK_OFFSET(decoding_method, 528);
WORKER_CHECK_OFFSET(max_active_paths, 536);
// max_active_paths ends at 540, and the pointer after it is aligned up to 544. The same four-byte
// gap follows hotwords_score and blank_penalty.
WORKER_CHECK_OFFSET(hotwords_file, 544);
WORKER_CHECK_OFFSET(hotwords_score, 552);
WORKER_CHECK_OFFSET(rule_fsts, 560);
WORKER_CHECK_OFFSET(rule_fars, 568);
WORKER_CHECK_OFFSET(blank_penalty, 576);
WORKER_CHECK_OFFSET(hr.dict_dir, 584);
WORKER_CHECK_OFFSET(hr.lexicon, 592);
WORKER_CHECK_OFFSET(hr.rule_fsts, 600);
#undef WORKER_CHECK_OFFSET
