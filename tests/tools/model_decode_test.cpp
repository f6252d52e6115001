// Proves the generated tone models against the real engine: each recording
// decodes into the tokens, timestamps and (TDT) durations that make_tones.py
// predicts, alone, several streams in one call, and on two threads at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "asr/engine_c_api.h"
#include "asr/recognizer_config.h"

namespace {

// Recordings are loaded once from pairs of files, the samples from a .wav and the expected result
// from a .json. For each test the fixture makes a recognizer from the model parameter; the test
// puts samples into streams, decodes them and turns the engine's JSON into the same Decoded form
// as the expectation, so both sides go through one parser. Streams are released before the
// recognizer they came from, since the fixture holds it until the test has ended.
constexpr int32_t kSampleRate = 16000;
// The engine prints times with two decimals.
constexpr double kTimeTolerance = 0.001;

struct Decoded {
  std::vector<std::string> tokens;
  std::vector<double> timestamps;
  std::vector<double> durations;
};

struct Recording {
  std::string name;
  std::vector<float> samples;
  Decoded expected;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Records a failure but goes on, so a missing file yields an empty string that the callers must
  // cope with.
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Decoded decoded_from_json(const std::string& text) {
  // Throws on text that is not JSON, an empty one included, and at() throws when a key is absent;
  // googletest reports either as a failed test.
  const auto json = nlohmann::json::parse(text);
  return {json.at("tokens").get<std::vector<std::string>>(),
          json.at("timestamps").get<std::vector<double>>(),
          json.at("durations").get<std::vector<double>>()};
}

// Only the layout make_tones.py writes: a 44-byte header, 16-bit mono at 16 kHz.
std::vector<float> read_wav(const std::string& path) {
  const std::string bytes = read_file(path);
  // The size comes first: compare throws when its position lies beyond the end of the string.
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(36, 4, "data") != 0) {
    ADD_FAILURE() << path << " is not a WAV file of make_tones.py";
    return {};
  }
  uint16_t channels = 0;
  uint32_t rate = 0;
  // The fields are copied out because the bytes need not be aligned for their types. Their order
  // is taken as it stands, which assumes a little-endian host, as WAV is little-endian.
  std::memcpy(&channels, bytes.data() + 22, 2);
  std::memcpy(&rate, bytes.data() + 24, 4);
  EXPECT_EQ(channels, 1u) << path;
  EXPECT_EQ(rate, static_cast<uint32_t>(kSampleRate)) << path;
  // Two bytes a sample: a file of 32044 bytes gives 16000 samples, one second.
  std::vector<float> samples((bytes.size() - 44) / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    int16_t value = 0;
    std::memcpy(&value, bytes.data() + 44 + 2 * i, 2);
    // Scales to [-1, 1): -32768 becomes -1.0, 16384 becomes 0.5, and 32767 stays just below 1.
    samples[i] = static_cast<float>(value) / 32768.0f;
  }
  return samples;
}

Recording load_recording(const std::string& name) {
  const std::string base = std::string(WORKER_TONE_RECORDINGS_DIR) + "/" + name;
  return {name, read_wav(base + ".wav"), decoded_from_json(read_file(base + ".json"))};
}

// Loaded on first use and then shared by all the tests, so a file's failure shows in the test that
// came first. The order matters: the two-thread test takes "window" and "edges" by index.
const std::vector<Recording>& recordings() {
  static const std::vector<Recording> all = {load_recording("window"), load_recording("edges"),
                                             load_recording("offgrid"), load_recording("silence")};
  return all;
}

// The engine's handles must go back to its own destroy functions, not to delete. unique_ptr skips
// the deleter for null, so a refused model needs no special case.
struct RecognizerDeleter {
  void operator()(const SherpaOnnxOfflineRecognizer* r) const {
    SherpaOnnxDestroyOfflineRecognizer(r);
  }
};
using RecognizerPtr = std::unique_ptr<const SherpaOnnxOfflineRecognizer, RecognizerDeleter>;

struct StreamDeleter {
  void operator()(const SherpaOnnxOfflineStream* s) const { SherpaOnnxDestroyOfflineStream(s); }
};
using StreamPtr = std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter>;

struct Model {
  std::string name;
  std::string dir;
  // Whether the engine is expected to report durations for this model.
  bool tdt;
};

// Null when the engine refuses the model; SetUp checks for it. The setup is a named local, so it
// lives until the create call has returned.
RecognizerPtr create_recognizer(const Model& model) {
  const RecognizerSetup setup = recognizer_setup(model.dir, Provider::kCpu, 1);
  const SherpaOnnxOfflineRecognizerConfig config = engine_config(setup);
  return RecognizerPtr(SherpaOnnxCreateOfflineRecognizer(&config));
}

// Gives the stream the whole recording in one piece but does not decode it; that is left to the
// caller.
StreamPtr stream_with(const SherpaOnnxOfflineRecognizer* recognizer,
                      const std::vector<float>& samples) {
  StreamPtr stream(SherpaOnnxCreateOfflineStream(recognizer));
  SherpaOnnxAcceptWaveformOffline(stream.get(), kSampleRate, samples.data(),
                                  static_cast<int32_t>(samples.size()));
  return stream;
}

// Call it after the stream was decoded.
Decoded result_of(const SherpaOnnxOfflineStream* stream) {
  const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream);
  if (json == nullptr) {
    ADD_FAILURE() << "no result text";
    return {};
  }
  // Copied and released before parsing, so that a parse error that throws does not leak the
  // engine's string.
  const std::string text = json;
  SherpaOnnxDestroyOfflineStreamResultJson(json);
  return decoded_from_json(text);
}

Decoded decode_alone(const SherpaOnnxOfflineRecognizer* recognizer,
                     const std::vector<float>& samples) {
  const StreamPtr stream = stream_with(recognizer, samples);
  SherpaOnnxDecodeOfflineStream(recognizer, stream.get());
  return result_of(stream.get());
}

void expect_times(const std::vector<double>& actual, const std::vector<double>& expected,
                  const std::string& what) {
  // Guards the indexing below. A failed ASSERT leaves this function only; the caller goes on with
  // its other checks.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    // With a tolerance of 0.001, 1.28 matches 1.2804 but not 1.29, the next time two decimals can
    // show.
    EXPECT_NEAR(actual[i], expected[i], kTimeTolerance) << what << " #" << i;
  }
}

class ToneModel : public testing::TestWithParam<Model> {
 protected:
  void SetUp() override {
    recognizer_ = create_recognizer(GetParam());
    // A fatal failure in SetUp makes googletest skip the test body, so the tests use recognizer_
    // without checking it.
    ASSERT_NE(recognizer_, nullptr) << "the engine refused the " << GetParam().name << " model";
  }

  // A plain transducer reports no durations; TDT reports the tone lengths.
  void expect_decoded(const Decoded& actual, const Recording& recording) const {
    const std::string label = GetParam().name + " model, " + recording.name;
    EXPECT_EQ(actual.tokens, recording.expected.tokens) << label;
    expect_times(actual.timestamps, recording.expected.timestamps, label + " timestamps");
    if (GetParam().tdt) {
      expect_times(actual.durations, recording.expected.durations, label + " durations");
    } else {
      EXPECT_TRUE(actual.durations.empty()) << label;
    }
  }

  RecognizerPtr recognizer_;
};

TEST_P(ToneModel, DecodesEachRecordingAlone) {
  for (const Recording& recording : recordings()) {
    expect_decoded(decode_alone(recognizer_.get(), recording.samples), recording);
  }
}

TEST_P(ToneModel, DecodesRecordingsOfDifferentLengthsInOneCall) {
  std::vector<StreamPtr> streams;
  std::vector<const SherpaOnnxOfflineStream*> handles;
  for (const Recording& recording : recordings()) {
    streams.push_back(stream_with(recognizer_.get(), recording.samples));
    // The handle stays valid when the vector grows: that moves the owning pointers, not the
    // streams.
    handles.push_back(streams.back().get());
  }
  SherpaOnnxDecodeMultipleOfflineStreams(recognizer_.get(), handles.data(),
                                         static_cast<int32_t>(handles.size()));
  for (size_t i = 0; i < streams.size(); ++i) {
    // Streams were added in the order of recordings(), so the same index finds the expectation.
    expect_decoded(result_of(streams[i].get()), recordings()[i]);
  }
}

TEST_P(ToneModel, TwoThreadsDecodingAtOnceEachGetTheirOwnTokens) {
  constexpr int kRounds = 4;
  const Recording& window = recordings()[0];
  const Recording& edges = recordings()[1];
  std::vector<Decoded> window_results(kRounds);
  std::vector<Decoded> edge_results(kRounds);
  // Holds both threads until the second arrives, so that their decoding overlaps instead of one
  // finishing while the other starts.
  std::latch start(2);
  auto decode_rounds = [&](const Recording& recording, std::vector<Decoded>& results) {
    start.arrive_and_wait();
    for (Decoded& result : results) {
      // The threads share the recognizer, but each call makes its own stream and each thread fills
      // its own vector, sized beforehand, so the results need no lock.
      result = decode_alone(recognizer_.get(), recording.samples);
    }
  };
  // A thread copies its arguments unless they are wrapped, and the results must land in the
  // vectors above.
  std::jthread first(decode_rounds, std::cref(window), std::ref(window_results));
  std::jthread second(decode_rounds, std::cref(edges), std::ref(edge_results));
  // Joined here rather than by the destructors, because the results are read before the scope
  // ends.
  first.join();
  second.join();
  for (int round = 0; round < kRounds; ++round) {
    expect_decoded(window_results[round], window);
    expect_decoded(edge_results[round], edges);
  }
}

// Runs the three tests on each of the three models. The last argument ends the test's name with
// the model's, as in DecodesEachRecordingAlone/tdt, so these names must be unique and plain
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Variants, ToneModel,
                         testing::Values(Model{"plain", WORKER_TEST_MODELS_DIR "/plain", false},
                                         Model{"tdt", WORKER_TEST_MODELS_DIR "/tdt", true},
                                         Model{"heavy", WORKER_HEAVY_MODEL_DIR, true}),
                         [](const testing::TestParamInfo<Model>& info) { return info.param.name; });

}  // namespace
