/*
 * Tests create_recognizer and the Recognizer it returns against a fake engine, so no model files
 * are needed. The fixture publishes its FakeLog through a global pointer, because the fake engine
 * functions take no context argument. fake_create copies the configuration and its texts into that
 * log and answers as the log tells it to; fake_destroy appends the handle it is given. The fakes
 * dereference the global pointer, so they may run only while a fixture object is alive.
 */
#include "asr/recognizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asr/recognizer_config.h"

namespace {

enum class Answer { kAccept, kRefuse, kThrow };

// Building a std::string from a null pointer is undefined, so null gets a visible marker, which
// also keeps it apart from an empty text.
std::string text_or_null(const char* text) { return text == nullptr ? "(null)" : text; }

// What the fake engine saw. The texts are copied during the create call,
// because the program may release them as soon as it returns.
struct FakeLog {
  // Read during the create call, so a test sets it before calling create.
  Answer answer = Answer::kAccept;
  // Counts accepted calls only: the increment comes after the throwing and refusing exits.
  int creates = 0;
  std::vector<const SherpaOnnxOfflineRecognizer*> destroyed;
  // A shallow copy. Its text pointers may dangle once create returns, so compare the strings below
  // instead of reading through them.
  SherpaOnnxOfflineRecognizerConfig config{};
  std::string encoder, decoder, joiner, tokens, provider, model_type;
};

FakeLog* fake_log = nullptr;
// Only the addresses of these bytes matter. They serve as up to eight distinct handles, and the
// ninth accepted create would get the first address again.
char fake_handles[8];

const SherpaOnnxOfflineRecognizer* fake_create(const SherpaOnnxOfflineRecognizerConfig* config) {
  FakeLog& log = *fake_log;
  log.config = *config;
  const auto& model = config->model_config;
  log.encoder = text_or_null(model.transducer.encoder);
  log.decoder = text_or_null(model.transducer.decoder);
  log.joiner = text_or_null(model.transducer.joiner);
  log.tokens = text_or_null(model.tokens);
  log.provider = text_or_null(model.provider);
  log.model_type = text_or_null(model.model_type);
  // The log is filled in before the answer is given, so a refused or throwing call still leaves
  // its configuration behind.
  if (log.answer == Answer::kThrow) throw std::runtime_error("Protobuf parsing failed");
  if (log.answer == Answer::kRefuse) return nullptr;
  return reinterpret_cast<const SherpaOnnxOfflineRecognizer*>(
      &fake_handles[log.creates++ % sizeof fake_handles]);
}

void fake_destroy(const SherpaOnnxOfflineRecognizer* handle) {
  fake_log->destroyed.push_back(handle);
}

const EngineFunctions kFakeEngine = [] {
  EngineFunctions engine{};
  engine.create_recognizer = fake_create;
  engine.destroy_recognizer = fake_destroy;
  return engine;
}();

class RecognizerTest : public testing::Test {
 protected:
  // The destructor clears the pointer while the log still exists, since members are destroyed
  // after the destructor body.
  RecognizerTest() { fake_log = &log; }
  ~RecognizerTest() override { fake_log = nullptr; }

  Result<Recognizer> create(const std::string& dir, Provider provider = Provider::kCpu,
                            uint64_t engine_threads = 2) {
    return create_recognizer(dir, provider, engine_threads, kFakeEngine);
  }

  FakeLog log;
};

TEST_F(RecognizerTest, ConfigurationHoldsTheModelAndNothingElse) {
  // No such directory: every network falls back to its int8 name.
  ASSERT_TRUE(create("no-such-dir/model", Provider::kCpu, 3).has_value());
  EXPECT_EQ(log.encoder, "no-such-dir/model/encoder.int8.onnx");
  EXPECT_EQ(log.decoder, "no-such-dir/model/decoder.int8.onnx");
  EXPECT_EQ(log.joiner, "no-such-dir/model/joiner.int8.onnx");
  EXPECT_EQ(log.tokens, "no-such-dir/model/tokens.txt");
  EXPECT_EQ(log.provider, "cpu");
  EXPECT_EQ(log.model_type, "nemo_transducer");

  // Each field with an expected nonzero value is checked and set to zero in one step. Whatever is
  // left nonzero at the end is a setting that nobody listed here, and the final comparison catches
  // it.
  SherpaOnnxOfflineRecognizerConfig rest = log.config;
  EXPECT_EQ(std::exchange(rest.feat_config.sample_rate, 0), 16000);
  EXPECT_EQ(std::exchange(rest.feat_config.feature_dim, 0), 80);
  EXPECT_EQ(std::exchange(rest.model_config.num_threads, 0), 3);
  EXPECT_EQ(std::exchange(rest.lm_config.scale, 0.0F), 1.0F);
  EXPECT_EQ(std::exchange(rest.max_active_paths, 0), 4);
  auto& model = rest.model_config;
  for (const char** text :
       {&model.transducer.encoder, &model.transducer.decoder, &model.transducer.joiner,
        &model.tokens, &model.provider, &model.model_type}) {
    *text = nullptr;
  }
  // Everything else, debug and the null texts included, must be zero bytes.
  const std::vector<unsigned char> zeros(sizeof rest, 0);
  EXPECT_EQ(std::memcmp(&rest, zeros.data(), sizeof rest), 0);
}

TEST_F(RecognizerTest, ProviderAndEngineThreadsReachTheEngine) {
  struct Case {
    const char* name;
    Provider provider;
    uint64_t engine_threads;
    const char* text;
    int32_t num_threads;
  };
  // In the last case 2^40 has only zeros in its low 32 bits, so plain truncation to int32_t would
  // ask for 0 threads. The expected result is the largest int32_t instead.
  const Case cases[] = {
      {"cpu", Provider::kCpu, 2, "cpu", 2},
      {"cuda", Provider::kCuda, 2, "cuda", 2},
      {"cpu, 4 threads", Provider::kCpu, 4, "cpu", 4},
      {"threads beyond 32 bits", Provider::kCpu, uint64_t{1} << 40, "cpu", INT32_MAX},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(create("m", c.provider, c.engine_threads).has_value()) << c.name;
    EXPECT_EQ(log.provider, c.text) << c.name;
    EXPECT_EQ(log.config.model_config.num_threads, c.num_threads) << c.name;
  }
}

TEST_F(RecognizerTest, DirectoryIsTakenAsTyped) {
  struct Case {
    const char* dir;
    const char* tokens;
    const char* encoder;
  };
  // A slash is added only between a non-empty directory and the file name, and only if none is
  // there: "m" and "m/" give the same path, while "" gives "tokens.txt" and not "/tokens.txt". The
  // "./x/.." part stays, as paths are not normalised.
  const Case cases[] = {
      {"m", "m/tokens.txt", "m/encoder.int8.onnx"},
      {"m/", "m/tokens.txt", "m/encoder.int8.onnx"},
      {"./x/../m", "./x/../m/tokens.txt", "./x/../m/encoder.int8.onnx"},
      {"", "tokens.txt", "encoder.int8.onnx"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(create(c.dir).has_value()) << '"' << c.dir << '"';
    EXPECT_EQ(log.tokens, c.tokens) << '"' << c.dir << '"';
    EXPECT_EQ(log.encoder, c.encoder) << '"' << c.dir << '"';
  }
}

TEST_F(RecognizerTest, KeepsTheEngineTableItWasCreatedWith) {
  const Result<Recognizer> recognizer = create("m");
  ASSERT_TRUE(recognizer.has_value());
  // Compares addresses, not contents: the recognizer refers to the caller's table, which therefore
  // has to outlive it.
  EXPECT_EQ(&recognizer->engine(), &kFakeEngine);
  EXPECT_NE(recognizer->handle(), nullptr);
}

TEST_F(RecognizerTest, EveryRefusalIsTheLoadError) {
  struct Case {
    const char* name;
    Answer answer;
  };
  const Case cases[] = {{"null", Answer::kRefuse}, {"exception", Answer::kThrow}};
  for (const Case& c : cases) {
    log.answer = c.answer;
    const Result<Recognizer> recognizer = create("some dir/");
    ASSERT_FALSE(recognizer.has_value()) << c.name;
    // Both refusals give the same text. The exception's own message does not appear, and the
    // directory keeps its trailing slash.
    EXPECT_EQ(recognizer.error().text(), "failed to load model from some dir/") << c.name;
  }
  EXPECT_TRUE(log.destroyed.empty());
}

TEST_F(RecognizerTest, EachHandleIsDestroyedExactlyOnce) {
  const SherpaOnnxOfflineRecognizer* released = nullptr;
  {
    Result<Recognizer> created = create("m");
    ASSERT_TRUE(created.has_value());
    released = created->handle();
    {
      const Recognizer moved = std::move(*created);
      EXPECT_TRUE(log.destroyed.empty()) << "released by the move";
    }
    EXPECT_EQ(log.destroyed, std::vector{released});
  }
  // The moved-from recognizer inside created was destroyed at the brace above, and the list must
  // still hold one entry.
  EXPECT_EQ(log.destroyed, std::vector{released}) << "moved-from recognizer released again";

  log.destroyed.clear();
  {
    Result<Recognizer> kept = create("m");
    Result<Recognizer> replaced = create("m");
    ASSERT_TRUE(kept.has_value() && replaced.has_value());
    const auto* kept_handle = kept->handle();
    const auto* replaced_handle = replaced->handle();
    *replaced = std::move(*kept);
    // Move assignment has to release the target's old handle at once, before the target takes over
    // the source's.
    EXPECT_EQ(log.destroyed, std::vector{replaced_handle});
    EXPECT_EQ(replaced->handle(), kept_handle);
  }
  // One entry is the handle replaced by the assignment, the other is kept_handle, released when
  // replaced goes out of scope. The moved-from kept adds none.
  EXPECT_EQ(log.destroyed.size(), 2U);
}

}  // namespace
