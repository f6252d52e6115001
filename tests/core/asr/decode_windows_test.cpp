/*
 * Runs decode_windows against the scripted fake engine and checks both the words it returns and
 * the engine calls it made. With fewer than two workers the calls must come in order on the
 * calling thread; with more, windows are decoded one per call on separate threads. The fake
 * records calls, threads and misuse in a FakeState that run sets up for each case and examines
 * afterwards.
 */
#include "asr/decode_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine.h"
#include "word_print.h"

namespace {

using namespace fake_engine;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct Case {
  const char* name;
  uint64_t workers;
  uint64_t batch;
  int windows;
  std::vector<Call> calls;  // in order for one worker, as a set for more
  // Indexed by window; windows past the end of the list reply with words.
  std::vector<Reply> replies = {};
  // The window whose decode waits for all the others, or -1 for none.
  int last_to_finish = -1;
};

// Decodes the case's windows against a fresh fake and checks what holds in
// every case: all streams destroyed, all texts released, no misuse, words in
// window order.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  // The first decodes wait until this many run at once, which makes that many
  // distinct threads decode; for one worker a rendezvous of one waits for nothing.
  const uint64_t spread = std::min(c.workers, static_cast<uint64_t>(c.windows));
  FakeState state;
  // The engine functions reach the state through this global, so it must be set before the
  // recognizer exists and stay set until the recognizer is destroyed.
  fake = &state;
  const std::vector<Window> windows = make_windows(c.windows);
  state.script = Script{&windows, c.replies, c.last_to_finish, static_cast<int>(spread)};
  std::vector<Word> words;
  {
    // The inner scope ends the recognizer's life before the checks, since expect_clean wants to
    // see it destroyed exactly once.
    const Recognizer recognizer(kFakeEngine, kRecognizer);
    words = decode_windows(recognizer, {.workers = c.workers, .batch = c.batch}, windows);
  }
  fake = nullptr;

  EXPECT_EQ(words, words_of_windows(0, c.windows, c.replies));
  expect_clean(state);
  EXPECT_EQ(state.streams.size(), static_cast<size_t>(c.windows));

  std::vector<Call> calls = state.calls;
  if (c.workers < 2) {
    EXPECT_EQ(calls, c.calls);
    // Without windows nothing decodes, so the set of threads stays empty.
    if (c.windows > 0) {
      EXPECT_EQ(state.decoding_threads, std::set{std::this_thread::get_id()});
    }
  } else {
    // Threads record their calls in whatever order they get there, so the calls are sorted before
    // the comparison.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(state.decoding_threads.size(), spread);
    // With several workers the calling thread itself decodes nothing.
    EXPECT_EQ(state.decoding_threads.count(std::this_thread::get_id()), 0u);
    EXPECT_LE(static_cast<uint64_t>(state.most_running), c.workers);
  }
}

TEST(DecodeWindows, BatchesOnTheCallingThread) {
  // A lone window at the end goes through the single-stream call rather than a batch of one: 9
  // windows in batches of 4 give 4, 4 and a single. The largest batch checks that adding it to a
  // position does not overflow.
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
  // Where window 0 finishes last, its thread is held until the other 11 are decoded, so words
  // gathered in order of completion would come out wrong. A batch of 4 still gives single calls
  // here.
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
