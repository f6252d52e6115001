// The configuration record and the recognizer against the real engine library
// and the generated test models.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "asr/recognizer.h"
#include "asr/recognizer_config.h"
#include "process/descriptors.h"
#include "support/fd_text.h"

namespace {

const std::string kModels = WORKER_TEST_MODELS_DIR;

// Standard error of the process, sent to a memory file while alive.
class CapturedStderr {
 public:
  // saved_ keeps a duplicate of the original descriptor, which is the only way back once standard
  // error has been replaced.
  CapturedStderr() : file_(::memfd_create("stderr", MFD_CLOEXEC)), saved_(::dup(STDERR_FILENO)) {
    // Text still buffered belongs to the original target, so it is flushed before the switch.
    std::fflush(stderr);
    ::dup2(file_.get(), STDERR_FILENO);
  }
  // A copy would restore standard error a second time, so copying is ruled out.
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  ~CapturedStderr() { restore(); }

  // Ends the capture first, so that buffered output has reached the file before it is read.
  // Calling it again gives the same text.
  std::string text() {
    restore();
    return text_from_start(file_.get());
  }

 private:
  void restore() {
    // An empty saved_ means standard error is already back, so the destructor may follow text()
    // without harm.
    if (!saved_) return;
    // What the C library still buffers was written during the capture and must reach the memory
    // file before the descriptor changes back.
    std::fflush(stderr);
    ::dup2(saved_.get(), STDERR_FILENO);
    saved_.reset();
  }

  UniqueFd file_;
  UniqueFd saved_;
};

// Cuts the configuration line out of whatever else the engine printed. If no line feed follows,
// the length becomes very large and substr stops at the end of the text. Without a match the
// result is empty, which the caller tests for.
std::string config_line(const std::string& text) {
  const std::string start =
      "OfflineRecognizerConfig(feat_config=FeatureExtractorConfig(sampling_rate=16000, "
      "feature_dim=80,";
  const size_t begin = text.find(start);
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find('\n', begin) - begin);
}

// The engine prints the fields as it reads them from the struct, so a member at a wrong offset or
// with a wrong value shows up as a missing part of the line.
TEST(EngineLayout, EngineReadsTheConfigurationAsBuilt) {
  const std::string dir = kModels + "/plain";
  ASSERT_TRUE(std::filesystem::is_regular_file(dir + "/encoder.int8.onnx"))
      << "generated model missing in " << dir;
  const RecognizerSetup setup = recognizer_setup(dir, Provider::kCpu, 3);
  SherpaOnnxOfflineRecognizerConfig config = engine_config(setup);
  config.model_config.debug = 1;  // makes the engine print what it received

  CapturedStderr captured;
  const SherpaOnnxOfflineRecognizer* handle = sherpa_engine_functions().create_recognizer(&config);
  // The text is taken before the assertions, so standard error is already restored if one of them
  // fails.
  const std::string line = config_line(captured.text());
  ASSERT_NE(handle, nullptr);
  // Destroyed before the checks on the line, because a failed ASSERT returns from the test and
  // would leak the handle.
  sherpa_engine_functions().destroy_recognizer(handle);

  ASSERT_FALSE(line.empty()) << "no configuration line on standard error";
  // The leading space keeps a name from matching the tail of a longer one, and the trailing comma
  // keeps num_threads=3 from matching 30.
  for (const std::string& part : {
           "encoder_filename=\"" + dir + "/encoder.int8.onnx\"",
           "decoder_filename=\"" + dir + "/decoder.int8.onnx\"",
           "joiner_filename=\"" + dir + "/joiner.int8.onnx\"",
           "tokens=\"" + dir + "/tokens.txt\"",
           std::string(" num_threads=3,"),
           std::string(" debug=True,"),
           std::string(" provider=\"cpu\","),
           std::string(" model_type=\"nemo_transducer\","),
           std::string(" decoding_method=\"greedy_search\","),
           std::string(" max_active_paths=4,"),
           std::string("lm_config=OfflineLMConfig(model=\"\", scale=1,"),
       }) {
    EXPECT_NE(line.find(part), std::string::npos) << part << "\nin: " << line;
  }
}

TEST(EngineLayout, CreatesRecognizersForTheGeneratedModels) {
  // The directory is passed with a trailing slash here and without one in the test above, so both
  // forms are covered.
  for (const char* name : {"plain", "tdt"}) {
    const Result<Recognizer> recognizer =
        create_recognizer(kModels + "/" + name + "/", Provider::kCpu, 1);
    ASSERT_TRUE(recognizer.has_value()) << name << ": " << recognizer.error().text();
    EXPECT_NE(recognizer->handle(), nullptr) << name;
  }
}

}  // namespace
