/*
 * A scripted engine that stands behind the EngineFunctions table and watches how it is used. Its
 * functions work on the FakeState that fake points to, under that state's mutex: a stream is
 * created, given samples, decoded, read and destroyed, and a step out of order is added to faults
 * instead of stopping the test. The script can make decodes wait for each other or for the test,
 * which fixes thread timings that would otherwise be chance. The helpers at the end build windows
 * and the words expected from them, and expect_clean checks the state afterwards.
 */
#include "fake_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace fake_engine {

// The test points this at its own state before the first engine call and keeps that state alive
// until the last one; the functions use it without a null check.
FakeState* fake = nullptr;

namespace {

// Just its address is used, as a recognizer handle that can be compared but is never read through.
int recognizer_tag;

// A wait that cannot hang the test run when the code under test misbehaves:
// after one wait in vain, no other wait of the run waits at all.
template <class Predicate>
void wait_until(std::unique_lock<std::mutex>& lock, Predicate ready, const char* what) {
  const auto done = [&ready] { return fake->gave_up || ready(); };
  // The wait gives up the mutex while it sleeps, so other engine calls can go on and make the
  // condition true.
  if (!fake->changed.wait_for(lock, std::chrono::seconds(10), done)) {
    fake->gave_up = true;
    fake->faults.push_back(std::string("waited in vain: ") + what);
    // Wakes the other waiting threads, which then see gave_up and return too, so that they do not
    // each use up their own ten seconds.
    fake->changed.notify_all();
  }
}

// Turns a handle back into the fake's stream; the caller must hold the mutex. The pointer is
// looked up among the live streams before anyone reads through it, so a foreign or destroyed
// handle gives a fault and null.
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

// A decode call that holds the held window waits until the test lets it go.
void hold(std::unique_lock<std::mutex>& lock, const std::vector<int>& windows) {
  // A window the fake does not know (-1) is never the held one.
  if (fake->script.held < 0 ||
      std::find(windows.begin(), windows.end(), fake->script.held) == windows.end()) {
    return;
  }
  // Announced before waiting, so a test can wait for held_begun, look at the state while the
  // decode is stuck, and then call release_held.
  fake->held_begun = true;
  fake->changed.notify_all();
  wait_until(
      lock, [] { return fake->held_released; }, "the release of the held window");
}

const SherpaOnnxOfflineRecognizer* fake_create_recognizer(
    const SherpaOnnxOfflineRecognizerConfig*) {
  // Tests build their Recognizer from kRecognizer directly, so creation yields nothing here.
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
  // The state owns the stream until the state itself goes, even after the engine's destroy call.
  // This keeps addresses unique and lets later checks look at destroyed streams; live_streams is
  // what tells the two apart.
  FakeStream* stream = fake->streams.emplace_back(std::make_unique<FakeStream>()).get();
  fake->live_streams.insert(stream);
  return reinterpret_cast<const SherpaOnnxOfflineStream*>(stream);
}

void fake_destroy_stream(const SherpaOnnxOfflineStream* handle) {
  std::lock_guard lock(fake->mutex);
  FakeStream* stream = find(handle);
  if (stream == nullptr) return;
  // call lists the streams decoded together, so destroying one of a batch of four is a fault until
  // all four results are read. A stream never decoded has an empty list and passes.
  for (const FakeStream* other : stream->call) {
    if (!other->read) fake->faults.push_back("a stream destroyed before its batch was read");
  }
  fake->live_streams.erase(stream);
  fake->changed.notify_all();
}

void fake_accept_waveform(const SherpaOnnxOfflineStream* handle, int32_t sample_rate,
                          const float* samples, int32_t n) {
  std::lock_guard lock(fake->mutex);
  FakeStream* stream = find(handle);
  if (stream == nullptr) return;
  if (sample_rate != 16000) fake->faults.push_back("sample rate not 16000");
  // Known by its samples, so that a test may give windows of its own.
  const std::vector<Window>& windows = *fake->script.windows;
  const auto same = [samples, n](const Window& window) {
    // The size is compared first, so std::equal never reads past the n samples given.
    return window.samples.size() == static_cast<size_t>(n) &&
           std::equal(window.samples.begin(), window.samples.end(), samples);
  };
  const auto found = std::find_if(windows.begin(), windows.end(), same);
  if (found == windows.end()) {
    fake->faults.push_back("samples of no window");
    return;
  }
  const int window = static_cast<int>(found - windows.begin());
  // window is -1 until samples arrive, so a second delivery is noticed, as is one after the
  // decode.
  if (stream->window != -1 || stream->decoded) fake->faults.push_back("samples accepted twice");
  stream->window = window;
}

// Faults are noted and the stream is marked all the same, so one mistake does not stall threads
// that wait on the counts.
void mark_decoded(FakeStream* stream) {
  if (stream->window == -1) fake->faults.push_back("decoded without samples");
  if (stream->decoded) fake->faults.push_back("decoded twice");
  stream->decoded = true;
  // Kept so that reading the result on another thread can be reported.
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
  // running counts the decodes now inside this function, and most_running keeps its highest value.
  fake->most_running = std::max(fake->most_running, ++fake->running);
  fake->changed.notify_all();
  const Script& script = fake->script;
  // Waits on the highest value, not the current one, so the condition stays true once met. With a
  // rendezvous of 4, the first three decodes wait for the fourth, and later ones pass straight
  // through.
  wait_until(
      lock, [] { return fake->most_running >= fake->script.rendezvous; }, "rendezvous");
  hold(lock, {stream->window});
  const int total = static_cast<int>(script.windows->size());
  if (script.last_to_finish >= 0 && stream->window == script.last_to_finish) {
    // With 12 windows the chosen one waits until 11 are decoded. Its own count is added only
    // afterwards, so it cannot wait for itself.
    wait_until(
        lock, [total] { return fake->decoded_windows == total - 1; }, "the other windows");
  }
  mark_decoded(stream);
  // A single decode is a batch of one, so the destroy check asks just for this stream's own
  // result.
  stream->call = {stream};
  ++fake->decoded_windows;
  --fake->running;
  fake->changed.notify_all();
}

void fake_decode_streams(const SherpaOnnxOfflineRecognizer* recognizer,
                         const SherpaOnnxOfflineStream** handles, int32_t n) {
  std::unique_lock lock(fake->mutex);
  check_recognizer(recognizer);
  Call call{true, {}};
  std::vector<FakeStream*> streams;
  // All handles are checked before the call is recorded, so one unknown stream leaves a fault and
  // no call or decoded stream behind.
  for (int32_t i = 0; i < n; ++i) {
    FakeStream* stream = find(handles[i]);
    if (stream == nullptr) return;
    call.windows.push_back(stream->window);
    streams.push_back(stream);
  }
  fake->calls.push_back(call);
  fake->decoding_threads.insert(std::this_thread::get_id());
  hold(lock, call.windows);
  for (FakeStream* stream : streams) {
    mark_decoded(stream);
    // Every stream gets the whole batch, which the destroy check relies on.
    stream->call = streams;
    ++fake->decoded_windows;
  }
  fake->changed.notify_all();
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
  // Set before the reply is chosen, so a window that gives no text still counts as read.
  stream->read = true;
  fake->changed.notify_all();
  const std::vector<Reply>& replies = fake->script.replies;
  const size_t w = static_cast<size_t>(stream->window);
  // A script may list replies for the first windows only; the rest answer with words.
  const Reply reply = w < replies.size() ? replies[w] : Reply::kWords;
  if (reply == Reply::kNoText) return nullptr;
  const std::string tokens = R"("tokens": [" w)" + std::to_string(w) + R"(", "x", " y"])";
  const std::string json = reply == Reply::kNoTimestamps
                               ? R"({"text": "t", )" + tokens + "}"
                               : R"({"text": "t", )" + tokens + R"(, "timestamps": [0, 0.5, 1])" +
                                     R"(, "durations": []})";
  // A separate heap copy with its terminating zero, so that releasing each text can be tracked by
  // its address.
  char* text = new char[json.size() + 1];
  std::memcpy(text, json.c_str(), json.size() + 1);
  fake->live_texts.insert(text);
  return text;
}

void fake_destroy_result_json(const char* text) {
  std::lock_guard lock(fake->mutex);
  // The address is removed before the memory is freed, so a second release finds nothing and is
  // reported rather than freed twice.
  if (fake->live_texts.erase(text) == 0) {
    fake->faults.push_back("released a text the engine never gave");
    return;
  }
  delete[] text;
}

}  // namespace

const SherpaOnnxOfflineRecognizer* const kRecognizer =
    reinterpret_cast<const SherpaOnnxOfflineRecognizer*>(&recognizer_tag);

// Filled by position, so the order must follow the members of EngineFunctions.
const EngineFunctions kFakeEngine{
    &fake_create_recognizer, &fake_destroy_recognizer, &fake_create_stream,
    &fake_destroy_stream,    &fake_accept_waveform,    &fake_decode_stream,
    &fake_decode_streams,    &fake_result_json,        &fake_destroy_result_json,
};

// GoogleTest finds it through the namespace of Call and uses it to print a failed comparison.
void PrintTo(const Call& call, std::ostream* out) {
  *out << (call.multi ? "multi[" : "single[");
  for (int w : call.windows) *out << w << " ";
  *out << "]";
}

// ready runs with the mutex held, so it can read the state directly but must not lock the mutex
// again.
void wait_for(const std::function<bool()>& ready, const char* what) {
  std::unique_lock lock(fake->mutex);
  wait_until(lock, ready, what);
}

void release_held() {
  {
    // The flag changes under the mutex, so a decode cannot miss it between testing the condition
    // and going to sleep.
    const std::lock_guard lock(fake->mutex);
    fake->held_released = true;
  }
  fake->changed.notify_all();
}

std::vector<Window> make_windows(int count) {
  std::vector<Window> windows;
  for (int i = 0; i < count; ++i) {
    // Lengths and first samples differ, so fake_accept_waveform can tell windows apart by content.
    // Window 2 has the samples 2, 0.5, 0.5 and starts at 60 s.
    SampleBuffer samples(static_cast<size_t>(i) + 1, 0.5f);
    samples[0] = static_cast<float>(i);
    windows.push_back(Window{std::move(samples), 30.0 * i});
  }
  return windows;
}

std::vector<Word> words_said(int window, double start) {
  return {{"w" + std::to_string(window) + "x", start, start + 1.0},
          {"y", start + 1.0, start + 1.1}};
}

std::vector<Word> words_of(int window) { return words_said(window, 30.0 * window); }

std::vector<Word> words_of_windows(int first, int count, const std::vector<Reply>& replies) {
  std::vector<Word> words;
  for (int w = first; w < first + count; ++w) {
    const Reply reply = static_cast<size_t>(w) < replies.size() ? replies[w] : Reply::kWords;
    // Windows without a text or without timestamps add nothing, but the windows after them keep
    // their own times.
    if (reply != Reply::kWords) continue;
    const std::vector<Word> own = words_of(w);
    words.insert(words.end(), own.begin(), own.end());
  }
  return words;
}

// To be called once the recognizer is gone, as it expects exactly one destruction. Streams and
// texts must have been given back, and each stream ever created must have been read.
void expect_clean(const FakeState& state) {
  EXPECT_EQ(state.faults, std::vector<std::string>{});
  EXPECT_TRUE(state.live_streams.empty());
  EXPECT_TRUE(state.live_texts.empty());
  for (const auto& stream : state.streams) EXPECT_TRUE(stream->read);
  EXPECT_EQ(state.recognizers_destroyed, 1);
}

Call single(int window) { return Call{false, {window}}; }
Call multi(std::vector<int> windows) { return Call{true, std::move(windows)}; }

// One single call for each window from 0, in the order a sorted list of calls has.
std::vector<Call> singles(int count) {
  std::vector<Call> calls;
  for (int i = 0; i < count; ++i) calls.push_back(single(i));
  return calls;
}

}  // namespace fake_engine
