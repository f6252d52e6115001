// A fake engine for the decoding tests. Its functions cannot capture, so its
// state is file-level: a test points fake_engine::fake at a fresh FakeState
// for one run. It checks how the code under test uses streams and texts,
// records the engine calls and the threads that make them, and can make
// decodes wait for each other (rendezvous, last_to_finish) or for the test
// (held). Every wait gives up after 10 s with a recorded fault, and after one
// wait in vain no other wait of the run waits at all, so a misbehaving decoder
// fails the test instead of hanging it.
//
// The fake knows a window by its samples, among the script's windows. Window
// i of make_windows holds i + 1 samples, the first of them i, and starts at
// 30 i s; every window i says " w<i>", "x", " y" at 0, 0.5 and 1 s from its
// start (words_of for make_windows).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "asr/engine_functions.h"
#include "asr/word.h"
#include "audio/window.h"

namespace fake_engine {

enum class Reply { kWords, kNoText, kNoTimestamps };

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

void PrintTo(const Call& call, std::ostream* out);

// What a test sets up before decoding, read by the fake under the lock.
struct Script {
  const std::vector<Window>* windows = nullptr;  // all the windows the test will decode
  std::vector<Reply> replies = {};
  int last_to_finish = -1;  // this window's decode waits until all others are done
  int rendezvous = 0;       // the first single decodes wait until this many run at once
  int held = -1;            // the decode holding this window waits for release_held()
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
  bool held_begun = false;  // the held window's decode has begun
  bool held_released = false;
  bool gave_up = false;
};

extern FakeState* fake;

// The recognizer handle the fake engine accepts.
extern const SherpaOnnxOfflineRecognizer* const kRecognizer;
extern const EngineFunctions kFakeEngine;

// On the test's thread: waits under the fake's lock until ready() holds, or
// gives up as the fake's own waits do.
void wait_for(const std::function<bool()>& ready, const char* what);

// Lets the held window's decode go on.
void release_held();

std::vector<Window> make_windows(int count);
// What the fake says for the window of that index, starting at start.
std::vector<Word> words_said(int window, double start);
std::vector<Word> words_of(int window);
// The words of windows first to first + count - 1 in order, none for a window
// whose reply (replies[w], Words where absent) gives no words.
std::vector<Word> words_of_windows(int first, int count, const std::vector<Reply>& replies = {});

// What holds after every run: no misuse of the engine, every stream the fake
// made destroyed after its result was read, every text released, the
// recognizer destroyed once.
void expect_clean(const FakeState& state);

Call single(int window);
Call multi(std::vector<int> windows);
// Windows 0 to count - 1, each decoded alone.
std::vector<Call> singles(int count);

}  // namespace fake_engine
