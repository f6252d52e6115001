#include "asr/decode_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "word_print.h"

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// ---- The fake engine: file-level state, since its functions cannot capture.

enum class Reply { Words, NoText, NoTimestamps };

struct FakeStream {
  int window = -1;
  bool decoded = false;
  bool read = false;
  std::thread::id decoder;
  std::vector<FakeStream*> call;  // every stream of the decode call that held it
};

struct Call {
  bool multi;
  std::vector<int> windows;
  friend bool operator==(const Call&, const Call&) = default;
  friend bool operator<(const Call& a, const Call& b) { return a.windows < b.windows; }
};

void PrintTo(const Call& call, std::ostream* out) {
  *out << (call.multi ? "multi[" : "single[");
  for (int w : call.windows) *out << w << " ";
  *out << "]";
}

// What a test sets up before decoding, read by the fake under the lock.
struct Script {
  const std::vector<Window>* windows = nullptr;
  std::vector<Reply> replies;
  int last_to_finish = -1;  // this window's decode waits until all others are done
  int rendezvous = 0;       // the first decodes wait until this many run at once
};

struct FakeState {
  std::mutex mutex;
  std::condition_variable changed;
  Script script;
  std::vector<std::unique_ptr<FakeStream>> streams;
  std::set<const FakeStream*> live_streams;
  std::set<const char*> live_texts;
  std::vector<Call> calls;
  std::set<std::thread::id> decoding_threads;
  std::vector<std::string> faults;
  int decoded_windows = 0;
  int running = 0;
  int most_running = 0;
  int recognizers_destroyed = 0;
  bool gave_up = false;
};

FakeState* fake = nullptr;

int recognizer_tag;
const auto* const kRecognizer =
    reinterpret_cast<const SherpaOnnxOfflineRecognizer*>(&recognizer_tag);

// A wait that cannot hang the test run when the code under test misbehaves:
// after one wait in vain, no other wait of the run waits at all.
template <class Predicate>
void wait_until(std::unique_lock<std::mutex>& lock, Predicate ready, const char* what) {
  const auto done = [&ready] { return fake->gave_up || ready(); };
  if (!fake->changed.wait_for(lock, std::chrono::seconds(10), done)) {
    fake->gave_up = true;
    fake->faults.push_back(std::string("waited in vain: ") + what);
    fake->changed.notify_all();
  }
}

FakeStream* find(const SherpaOnnxOfflineStream* handle) {
  auto* stream = reinterpret_cast<FakeStream*>(const_cast<SherpaOnnxOfflineStream*>(handle));
  if (fake->live_streams.count(stream) == 0) {
    fake->faults.push_back("unknown or destroyed stream");
    return nullptr;
  }
  return stream;
}

void check_recognizer(const SherpaOnnxOfflineRecognizer* recognizer) {
  if (recognizer != kRecognizer) fake->faults.push_back("wrong recognizer handle");
}

const SherpaOnnxOfflineRecognizer* fake_create_recognizer(
    const SherpaOnnxOfflineRecognizerConfig*) {
  return nullptr;
}

void fake_destroy_recognizer(const SherpaOnnxOfflineRecognizer* recognizer) {
  std::lock_guard lock(fake->mutex);
  check_recognizer(recognizer);
  ++fake->recognizers_destroyed;
}

const SherpaOnnxOfflineStream* fake_create_stream(const SherpaOnnxOfflineRecognizer* recognizer) {
  std::lock_guard lock(fake->mutex);
  check_recognizer(recognizer);
  FakeStream* stream = fake->streams.emplace_back(std::make_unique<FakeStream>()).get();
  fake->live_streams.insert(stream);
  return reinterpret_cast<const SherpaOnnxOfflineStream*>(stream);
}

void fake_destroy_stream(const SherpaOnnxOfflineStream* handle) {
  std::lock_guard lock(fake->mutex);
  FakeStream* stream = find(handle);
  if (stream == nullptr) return;
  for (const FakeStream* other : stream->call) {
    if (!other->read) fake->faults.push_back("a stream destroyed before its batch was read");
  }
  fake->live_streams.erase(stream);
}

void fake_accept_waveform(const SherpaOnnxOfflineStream* handle, int32_t sample_rate,
                          const float* samples, int32_t n) {
  std::lock_guard lock(fake->mutex);
  FakeStream* stream = find(handle);
  if (stream == nullptr) return;
  if (sample_rate != 16000) fake->faults.push_back("sample rate not 16000");
  // Window i holds i + 1 samples, the first of them i.
  const int window = n > 0 ? static_cast<int>(samples[0]) : -1;
  const std::vector<Window>& windows = *fake->script.windows;
  if (window < 0 || static_cast<size_t>(window) >= windows.size() ||
      !std::equal(samples, samples + n, windows[window].samples.begin(),
                  windows[window].samples.end())) {
    fake->faults.push_back("samples of no window");
    return;
  }
  if (stream->window != -1 || stream->decoded) fake->faults.push_back("samples accepted twice");
  stream->window = window;
}

void mark_decoded(FakeStream* stream) {
  if (stream->window == -1) fake->faults.push_back("decoded without samples");
  if (stream->decoded) fake->faults.push_back("decoded twice");
  stream->decoded = true;
  stream->decoder = std::this_thread::get_id();
}

void fake_decode_stream(const SherpaOnnxOfflineRecognizer* recognizer,
                        const SherpaOnnxOfflineStream* handle) {
  std::unique_lock lock(fake->mutex);
  check_recognizer(recognizer);
  FakeStream* stream = find(handle);
  if (stream == nullptr) return;
  fake->calls.push_back(Call{false, {stream->window}});
  fake->decoding_threads.insert(std::this_thread::get_id());
  fake->most_running = std::max(fake->most_running, ++fake->running);
  fake->changed.notify_all();
  const Script& script = fake->script;
  wait_until(
      lock, [] { return fake->most_running >= fake->script.rendezvous; }, "rendezvous");
  const int total = static_cast<int>(script.windows->size());
  if (stream->window == script.last_to_finish) {
    wait_until(
        lock, [total] { return fake->decoded_windows == total - 1; }, "the other windows");
  }
  mark_decoded(stream);
  stream->call = {stream};
  ++fake->decoded_windows;
  --fake->running;
  fake->changed.notify_all();
}

void fake_decode_streams(const SherpaOnnxOfflineRecognizer* recognizer,
                         const SherpaOnnxOfflineStream** handles, int32_t n) {
  std::lock_guard lock(fake->mutex);
  check_recognizer(recognizer);
  Call call{true, {}};
  std::vector<FakeStream*> streams;
  for (int32_t i = 0; i < n; ++i) {
    FakeStream* stream = find(handles[i]);
    if (stream == nullptr) return;
    call.windows.push_back(stream->window);
    streams.push_back(stream);
  }
  fake->calls.push_back(call);
  fake->decoding_threads.insert(std::this_thread::get_id());
  for (FakeStream* stream : streams) {
    mark_decoded(stream);
    stream->call = streams;
    ++fake->decoded_windows;
  }
}

// Window i says " w<i>", "x", " y" at 0, 0.5 and 1 s.
const char* fake_result_json(const SherpaOnnxOfflineStream* handle) {
  std::lock_guard lock(fake->mutex);
  FakeStream* stream = find(handle);
  if (stream == nullptr) return nullptr;
  if (!stream->decoded) fake->faults.push_back("result read before decoding");
  if (stream->decoder != std::this_thread::get_id()) {
    fake->faults.push_back("result read on another thread than the decode");
  }
  if (stream->read) fake->faults.push_back("result read twice");
  stream->read = true;
  const std::vector<Reply>& replies = fake->script.replies;
  const size_t w = static_cast<size_t>(stream->window);
  const Reply reply = w < replies.size() ? replies[w] : Reply::Words;
  if (reply == Reply::NoText) return nullptr;
  const std::string tokens = R"("tokens": [" w)" + std::to_string(w) + R"(", "x", " y"])";
  const std::string json = reply == Reply::NoTimestamps
                               ? R"({"text": "t", )" + tokens + "}"
                               : R"({"text": "t", )" + tokens + R"(, "timestamps": [0, 0.5, 1])" +
                                     R"(, "durations": []})";
  char* text = new char[json.size() + 1];
  std::memcpy(text, json.c_str(), json.size() + 1);
  fake->live_texts.insert(text);
  return text;
}

void fake_destroy_result_json(const char* text) {
  std::lock_guard lock(fake->mutex);
  if (fake->live_texts.erase(text) == 0) {
    fake->faults.push_back("released a text the engine never gave");
    return;
  }
  delete[] text;
}

constexpr EngineFunctions kFakeEngine{
    &fake_create_recognizer, &fake_destroy_recognizer, &fake_create_stream,
    &fake_destroy_stream,    &fake_accept_waveform,    &fake_decode_stream,
    &fake_decode_streams,    &fake_result_json,        &fake_destroy_result_json,
};

std::vector<Window> make_windows(int count) {
  std::vector<Window> windows;
  for (int i = 0; i < count; ++i) {
    SampleBuffer samples(static_cast<size_t>(i) + 1, 0.5f);
    samples[0] = static_cast<float>(i);
    windows.push_back(Window{std::move(samples), 30.0 * i});
  }
  return windows;
}

std::vector<Word> words_of(int window) {
  const double start = 30.0 * window;
  return {{"w" + std::to_string(window) + "x", start, start + 1.0},
          {"y", start + 1.0, start + 1.1}};
}

Call single(int window) { return Call{false, {window}}; }
Call multi(std::vector<int> windows) { return Call{true, std::move(windows)}; }

// Windows 0 to count - 1, each decoded alone.
std::vector<Call> singles(int count) {
  std::vector<Call> calls;
  for (int i = 0; i < count; ++i) calls.push_back(single(i));
  return calls;
}

struct Case {
  const char* name;
  uint64_t workers;
  uint64_t batch;
  int windows;
  std::vector<Call> calls;  // in order for one worker, as a set for more
  std::vector<Reply> replies = {};
  int last_to_finish = -1;
};

// Decodes the case's windows against a fresh fake and checks what holds in
// every case: all streams destroyed, all texts released, no misuse, words in
// window order.
void run(const Case& c) {
  // The first decodes wait until this many run at once, which makes that many
  // distinct threads decode; for one worker a rendezvous of one waits for nothing.
  const uint64_t spread = std::min(c.workers, static_cast<uint64_t>(c.windows));
  FakeState state;
  fake = &state;
  const std::vector<Window> windows = make_windows(c.windows);
  state.script = Script{&windows, c.replies, c.last_to_finish, static_cast<int>(spread)};
  std::vector<Word> words;
  {
    const Recognizer recognizer(kFakeEngine, kRecognizer);
    words = decode_windows(recognizer, {.workers = c.workers, .batch = c.batch}, windows);
  }
  fake = nullptr;

  std::vector<Word> expected;
  for (int i = 0; i < c.windows; ++i) {
    const Reply reply = static_cast<size_t>(i) < c.replies.size() ? c.replies[i] : Reply::Words;
    if (reply != Reply::Words) continue;
    const std::vector<Word> own = words_of(i);
    expected.insert(expected.end(), own.begin(), own.end());
  }
  EXPECT_EQ(words, expected) << c.name;
  EXPECT_EQ(state.faults, std::vector<std::string>{}) << c.name;
  EXPECT_TRUE(state.live_streams.empty()) << c.name;
  EXPECT_TRUE(state.live_texts.empty()) << c.name;
  EXPECT_EQ(state.streams.size(), static_cast<size_t>(c.windows)) << c.name;
  for (const auto& stream : state.streams) EXPECT_TRUE(stream->read) << c.name;
  EXPECT_EQ(state.recognizers_destroyed, 1) << c.name;

  std::vector<Call> calls = state.calls;
  if (c.workers < 2) {
    EXPECT_EQ(calls, c.calls) << c.name;
    if (c.windows > 0) {
      EXPECT_EQ(state.decoding_threads, std::set{std::this_thread::get_id()}) << c.name;
    }
  } else {
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(state.decoding_threads.size(), spread) << c.name;
    EXPECT_EQ(state.decoding_threads.count(std::this_thread::get_id()), 0u) << c.name;
    EXPECT_LE(static_cast<uint64_t>(state.most_running), c.workers) << c.name;
  }
}

TEST(DecodeWindows, BatchesOnTheCallingThread) {
  const Case cases[] = {
      {"an empty list makes no engine call", 1, 4, 0, {}},
      {"batch 1 decodes every window alone", 1, 1, 3, singles(3)},
      {"10 windows, batch 4: 4, 4 and 2 streams",
       1,
       4,
       10,
       {multi({0, 1, 2, 3}), multi({4, 5, 6, 7}), multi({8, 9})}},
      {"9 windows, batch 4: the last window alone",
       1,
       4,
       9,
       {multi({0, 1, 2, 3}), multi({4, 5, 6, 7}), single(8)}},
      {"a batch larger than the list", 1, 100, 3, {multi({0, 1, 2})}},
      {"the largest batch", 1, kMax, 3, {multi({0, 1, 2})}},
      {"windows without a result or timestamps give no words",
       1,
       2,
       5,
       {multi({0, 1}), multi({2, 3}), single(4)},
       {Reply::NoText, Reply::Words, Reply::NoTimestamps, Reply::Words, Reply::NoText}},
  };
  for (const Case& c : cases) run(c);
}

TEST(DecodeWindows, SpreadsWindowsOverWorkerThreads) {
  const Case cases[] = {
      {"an empty list starts nothing", 4, 1, 0, {}},
      {"one window with 6 workers: one thread", 6, 1, 1, singles(1)},
      {"12 windows, 4 workers, the first finishing last: still window order",
       4,
       1,
       12,
       singles(12),
       {},
       0},
      {"never more threads than windows", 8, 1, 3, singles(3), {}, 2},
      {"batch plays no part", 2, 4, 5, singles(5), {}, 1},
      {"windows without a result or timestamps give no words",
       3,
       1,
       6,
       singles(6),
       {Reply::Words, Reply::NoText, Reply::NoTimestamps, Reply::Words, Reply::NoText},
       3},
  };
  for (const Case& c : cases) run(c);
}

}  // namespace
