#include "asr/group_decoder.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine.h"
#include "process/descriptors.h"
#include "support/hang_watchdog.h"
#include "word_print.h"

namespace {

using namespace fake_engine;

// Long enough for any decoder that works; only one that does not waits it out.
constexpr int kGenerousMs = 10'000;

// A decoder's notifier that nothing waits for.
void ignore_done() {}

// The oldest group once it is decoded, looked for every millisecond; a
// failure, and an empty group, after timeout_ms.
DecodedGroup take_decoded(GroupDecoder& decoder, int timeout_ms = kGenerousMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (std::optional<DecodedGroup> group = decoder.take_oldest()) return std::move(*group);
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no group decoded in time";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whether fd becomes readable within timeout_ms (0: whether it is now).
bool readable(int fd, int timeout_ms) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN) != 0;
}

// Counts the threads that the test's thread starts while this lives. A new
// thread takes the name of the thread that starts it, so the test's thread
// takes a name of its own meanwhile: threads of earlier cases that are still
// ending do not count. ThreadSanitizer starts a thread of its own with the
// program's first one, so a thread is started first to have that done.
class StartedThreads {
 public:
  StartedThreads() {
    std::thread([] {}).join();
    static int serial = 0;
    name_ = "started-" + std::to_string(++serial);
    pthread_getname_np(pthread_self(), old_name_, sizeof old_name_);
    pthread_setname_np(pthread_self(), name_.c_str());
  }
  StartedThreads(const StartedThreads&) = delete;
  StartedThreads& operator=(const StartedThreads&) = delete;
  ~StartedThreads() { pthread_setname_np(pthread_self(), old_name_); }

  size_t count() const {
    const std::string self = std::to_string(::gettid());
    size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == name_) ++count;
    }
    return count;
  }

 private:
  std::string name_;
  char old_name_[16] = {};
};

// Where window i of make_windows ends: it starts at 30 i s and holds i + 1 samples.
double end_of(int window) { return 30.0 * window + (window + 1) / 16000.0; }

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct ScheduleCase {
  const char* name;
  DecodeSchedule schedule;
  int windows;              // in groups of windows_per_group, the last with the rest
  std::vector<Call> calls;  // in order for one thread, as a set for more
  size_t threads;           // started, each of them decoding
  int last_to_finish = -1;
  std::vector<Reply> replies = {};
};

// The sizes of the groups that count windows make.
std::vector<int> group_sizes(int count, uint64_t per_group) {
  std::vector<int> sizes;
  for (uint64_t left = static_cast<uint64_t>(count); left > 0; left -= sizes.back()) {
    sizes.push_back(static_cast<int>(std::min(per_group, left)));
  }
  return sizes;
}

// Adds the case's windows one by one, ends the stream, then takes every
// group back.
void run(const ScheduleCase& c) {
  SCOPED_TRACE(c.name);
  const bool one_thread = c.schedule.workers < 2;
  const std::vector<int> groups = group_sizes(c.windows, c.schedule.windows_per_group);
  FakeState state;
  fake = &state;
  const std::vector<Window> windows = make_windows(c.windows);
  // The first decodes wait until as many run at once as threads should decode.
  state.script = Script{.windows = &windows,
                        .replies = c.replies,
                        .last_to_finish = c.last_to_finish,
                        .rendezvous = one_thread ? 0 : static_cast<int>(c.threads)};
  std::vector<DecodedGroup> taken;
  size_t started = 0;
  {
    const Recognizer recognizer(kFakeEngine, kRecognizer);
    const StartedThreads threads;
    GroupDecoder decoder(recognizer, c.schedule, ignore_done);
    for (const Window& window : windows) decoder.add(window);
    decoder.close_last_group();
    EXPECT_EQ(decoder.closed_groups(), groups.size());
    for (size_t g = 0; g < groups.size(); ++g) taken.push_back(take_decoded(decoder));
    EXPECT_EQ(decoder.closed_groups(), 0u);
    // The threads are joined only by the destructor, so all are still there.
    started = threads.count();
  }
  fake = nullptr;

  expect_clean(state);
  EXPECT_EQ(state.streams.size(), static_cast<size_t>(c.windows));
  ASSERT_EQ(taken.size(), groups.size());
  int first = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    const int last = first + groups[g] - 1;
    EXPECT_EQ(taken[g].words, words_of_windows(first, groups[g], c.replies)) << "group " << g;
    EXPECT_DOUBLE_EQ(taken[g].end_seconds, end_of(last)) << "group " << g;
    first = last + 1;
  }

  std::vector<Call> calls = state.calls;
  if (!one_thread) std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, c.calls);
  EXPECT_EQ(started, c.threads);
  EXPECT_EQ(state.decoding_threads.size(), c.threads);
  EXPECT_EQ(state.decoding_threads.count(std::this_thread::get_id()), 0u);
  if (!one_thread) {
    EXPECT_LE(static_cast<uint64_t>(state.most_running), c.schedule.workers);
  }
}

TEST(GroupDecoder, OneThreadDecodesEachGroupInBatches) {
  const ScheduleCase cases[] = {
      {"batch 2, groups of 3 and 2: no batch spans two groups",
       {.workers = 1, .windows_per_call = 2, .windows_per_group = 3},
       5,
       {multi({0, 1}), single(2), multi({3, 4})},
       1},
      {"batch 1: every window alone",
       {.workers = 1, .windows_per_call = 1, .windows_per_group = 3},
       5,
       singles(5),
       1},
      {"a batch larger than any group ends with the group",
       {.workers = 1, .windows_per_call = 8, .windows_per_group = 3},
       5,
       {multi({0, 1, 2}), multi({3, 4})},
       1},
      {"exactly one group: ending the stream adds no empty one",
       {.workers = 1, .windows_per_call = 1, .windows_per_group = 3},
       3,
       singles(3),
       1},
      {"10 windows, batch 4, the last group shorter: 4, 4 and 2 streams",
       decode_schedule(1, 4),
       10,
       {multi({0, 1, 2, 3}), multi({4, 5, 6, 7}), multi({8, 9})},
       1},
      {"9 windows, batch 4: the last window alone",
       decode_schedule(1, 4),
       9,
       {multi({0, 1, 2, 3}), multi({4, 5, 6, 7}), single(8)},
       1},
      {"the largest batch", decode_schedule(1, kMax), 3, {multi({0, 1, 2})}, 1},
      {"an empty stream: no group, no engine call, no thread", decode_schedule(1, 4), 0, {}, 0},
      {"windows without words: the group still ends where its last window does",
       {.workers = 1, .windows_per_call = 2, .windows_per_group = 2},
       3,
       {multi({0, 1}), single(2)},
       1,
       -1,
       {Reply::kNoText, Reply::kNoTimestamps, Reply::kWords}},
  };
  for (const ScheduleCase& c : cases) run(c);
}

TEST(GroupDecoder, SeveralThreadsDecodeWindowsOfAnyGroup) {
  const ScheduleCase cases[] = {
      // Window 3 waits in the engine until all 7 others are decoded, so the
      // second group's windows go while the first group is not yet done.
      {"3 workers, two groups of 4, the first group's last window finishing last of all",
       {.workers = 3, .windows_per_call = 1, .windows_per_group = 4},
       8,
       singles(8),
       3,
       3},
      // Window 0 waits until two decodes run at once: the other one is window 1's.
      {"3 workers, two groups of one window: two threads, decoding both groups at once",
       {.workers = 3, .windows_per_call = 1, .windows_per_group = 1},
       2,
       singles(2),
       2},
      {"12 windows, 4 workers, the first finishing last: still window order", decode_schedule(4, 1),
       12, singles(12), 4, 0},
      {"6 workers, a group of one window: one thread", decode_schedule(6, 1), 1, singles(1), 1},
      {"never more threads than windows", decode_schedule(8, 1), 3, singles(3), 3, 2},
      {"batch plays no part", decode_schedule(2, 4), 3, singles(3), 2, 0},
      {"windows without a result or timestamps give no words",
       decode_schedule(3, 1),
       6,
       singles(6),
       3,
       3,
       {Reply::kWords, Reply::kNoText, Reply::kNoTimestamps, Reply::kWords, Reply::kNoText}},
  };
  for (const ScheduleCase& c : cases) run(c);
}

// Threads that take calls at the same moment, round after round: a call
// taken twice or skipped shows in the fake's count of engine calls in any
// build, without ThreadSanitizer.
TEST(GroupDecoder, EveryWindowIsDecodedOnceWhileThreadsContend) {
  const HangWatchdog watchdog;
  constexpr int kRounds = 200;
  constexpr int kWindows = 48;
  constexpr DecodeSchedule kSchedule{.workers = 6, .windows_per_call = 1, .windows_per_group = 8};
  const std::vector<Window> windows = make_windows(kWindows);
  for (int round = 0; round < kRounds; ++round) {
    FakeState state;
    fake = &state;
    state.script = Script{.windows = &windows};
    {
      const Recognizer recognizer(kFakeEngine, kRecognizer);
      GroupDecoder decoder(recognizer, kSchedule, ignore_done);
      for (const Window& window : windows) decoder.add(window);
      decoder.close_last_group();
      // A window never decoded leaves its group undone for good.
      for (int group = 0; group < kWindows / 8 && !HasFailure(); ++group) {
        EXPECT_EQ(take_decoded(decoder, 2000).words, words_of_windows(group * 8, 8))
            << "round " << round;
      }
    }
    fake = nullptr;
    std::vector<Call> calls = state.calls;
    std::sort(calls.begin(), calls.end());
    if (calls != singles(kWindows) || HasFailure()) {
      ADD_FAILURE() << "round " << round << ": a window decoded twice or never";
      break;
    }
    expect_clean(state);
  }
}

TEST(GroupDecoder, SignalsEachDoneGroupAndHandsGroupsBackOldestFirst) {
  FakeState state;
  fake = &state;
  const std::vector<Window> windows = make_windows(3);
  // Window 1 holds the first group back until the second is done.
  state.script = Script{.windows = &windows, .held = 1};
  {
    const Recognizer recognizer(kFakeEngine, kRecognizer);
    const EventFd done = EventFd::create().value();
    GroupDecoder decoder(recognizer, {.workers = 2, .windows_per_call = 1, .windows_per_group = 2},
                         [&done] { done.signal(); });
    const int ready = done.get();
    EXPECT_EQ(decoder.closed_groups(), 0u);
    EXPECT_FALSE(decoder.oldest_done());
    EXPECT_FALSE(readable(ready, 0));

    // A group closes the moment it holds its windows, not before.
    decoder.add(windows[0]);
    EXPECT_EQ(decoder.closed_groups(), 0u);
    EXPECT_FALSE(decoder.oldest_done());
    decoder.add(windows[1]);
    EXPECT_EQ(decoder.closed_groups(), 1u);
    decoder.add(windows[2]);
    EXPECT_EQ(decoder.closed_groups(), 1u);
    decoder.close_last_group();
    EXPECT_EQ(decoder.closed_groups(), 2u);
    decoder.close_last_group();
    EXPECT_EQ(decoder.closed_groups(), 2u) << "no group was left to close";

    // The second group is done; the oldest is not, and is the one to take.
    EXPECT_TRUE(readable(ready, kGenerousMs)) << "the second group done";
    EXPECT_FALSE(decoder.oldest_done());
    EXPECT_FALSE(decoder.take_oldest()) << "a group handed back before it was decoded";
    done.drain();
    EXPECT_FALSE(readable(ready, 0)) << "drained";

    release_held();
    EXPECT_TRUE(readable(ready, kGenerousMs)) << "the first group done";
    EXPECT_TRUE(decoder.oldest_done());
    const DecodedGroup first = take_decoded(decoder);
    EXPECT_EQ(first.words, words_of_windows(0, 2));
    EXPECT_DOUBLE_EQ(first.end_seconds, end_of(1));
    EXPECT_EQ(decoder.closed_groups(), 1u);
    EXPECT_TRUE(decoder.oldest_done());
    const DecodedGroup second = take_decoded(decoder);
    EXPECT_EQ(second.words, words_of_windows(2, 1));
    EXPECT_DOUBLE_EQ(second.end_seconds, end_of(2));
    EXPECT_EQ(decoder.closed_groups(), 0u);
    EXPECT_FALSE(decoder.oldest_done());
  }
  fake = nullptr;
  expect_clean(state);
  EXPECT_EQ(state.streams.size(), 3u);
}

TEST(GroupDecoder, AGroupIsNotDoneBeforeItIsClosed) {
  struct Case {
    const char* name;
    DecodeSchedule schedule;
  };
  const Case cases[] = {
      {"one thread", {.workers = 1, .windows_per_call = 1, .windows_per_group = 3}},
      {"several threads", {.workers = 3, .windows_per_call = 1, .windows_per_group = 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeState state;
    fake = &state;
    const std::vector<Window> windows = make_windows(2);
    state.script = Script{.windows = &windows};
    {
      const Recognizer recognizer(kFakeEngine, kRecognizer);
      const EventFd done = EventFd::create().value();
      GroupDecoder decoder(recognizer, c.schedule, [&done] { done.signal(); });
      decoder.add(windows[0]);
      decoder.add(windows[1]);
      wait_for([] { return fake->streams.size() == 2 && fake->live_streams.empty(); },
               "both windows decoded");
      EXPECT_EQ(decoder.closed_groups(), 0u);
      EXPECT_FALSE(decoder.oldest_done());
      EXPECT_FALSE(readable(done.get(), 0));

      // Its windows may be decoded already: then ending the stream makes it done.
      decoder.close_last_group();
      EXPECT_TRUE(readable(done.get(), kGenerousMs));
      EXPECT_TRUE(decoder.oldest_done());
      const DecodedGroup group = take_decoded(decoder);
      EXPECT_EQ(group.words, words_of_windows(0, 2));
      EXPECT_DOUBLE_EQ(group.end_seconds, end_of(1));
    }
    fake = nullptr;
    expect_clean(state);
  }
}

// What the decoder showed each time it said a group was done, seen from
// another thread while its notifier ran: the notifier is called without the
// decoder's lock, after the group's state has changed.
class DoneWitness {
 public:
  void watch(const GroupDecoder& decoder) { decoder_ = &decoder; }

  // The notifier.
  void operator()() {
    auto look = std::async(std::launch::async, [this] { return decoder_->oldest_done(); });
    const bool answered = look.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    {
      const std::lock_guard lock(fake->mutex);
      seen_.push_back(answered ? (look.get() ? "done" : "not done") : "the lock held");
      ++signals_;
    }
    fake->changed.notify_all();
    // Waited for only once the lock is let go, if it was held.
    if (!answered) pending_.push_back(std::move(look));
  }

  std::vector<std::string> seen() const {
    const std::lock_guard lock(fake->mutex);
    return seen_;
  }
  size_t signals() const { return signals_; }

 private:
  const GroupDecoder* decoder_ = nullptr;
  std::vector<std::string> seen_;
  std::vector<std::future<bool>> pending_;
  std::atomic<size_t> signals_ = 0;
};

TEST(GroupDecoder, SignalsAGroupOnlyOnceItIsDone) {
  struct Case {
    const char* name;
    DecodeSchedule schedule;
  };
  // The group's last call is held; for several threads, window 0 is done first.
  const Case cases[] = {
      {"one thread, both windows in one call",
       {.workers = 1, .windows_per_call = 2, .windows_per_group = 2}},
      {"one thread, a call for each window",
       {.workers = 1, .windows_per_call = 1, .windows_per_group = 2}},
      {"two threads", {.workers = 2, .windows_per_call = 1, .windows_per_group = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeState state;
    fake = &state;
    const std::vector<Window> windows = make_windows(2);
    state.script = Script{.windows = &windows, .held = 1};
    DoneWitness witness;
    {
      const Recognizer recognizer(kFakeEngine, kRecognizer);
      GroupDecoder decoder(recognizer, c.schedule, [&witness] { witness(); });
      witness.watch(decoder);
      decoder.add(windows[0]);
      decoder.add(windows[1]);
      wait_for([] { return fake->held_begun; }, "window 1 begun");
      if (c.schedule.workers > 1) {
        wait_for([] { return fake->decoded_windows == 1; }, "window 0 decoded");
      }
      EXPECT_EQ(witness.signals(), 0u) << "signalled while its last call is held";
      EXPECT_FALSE(decoder.oldest_done());

      release_held();
      wait_for([&witness] { return witness.signals() > 0; }, "the signal");
      EXPECT_EQ(witness.seen(), std::vector<std::string>{"done"});
      EXPECT_EQ(take_decoded(decoder).words, words_of_windows(0, 2));
    }
    fake = nullptr;
    expect_clean(state);
  }
}

struct DropCase {
  const char* name;
  DecodeSchedule schedule;
  int closed;                // groups closed, none taken back
  int open;                  // windows of the group left filling
  std::vector<Call> order;   // one thread: the calls if every window were decoded
  size_t threads_at_most;    // started
  bool decoding_at_the_end;  // window 0 being decoded when the decoder goes
};

TEST(GroupDecoder, GoesWithGroupsNotTakenWithoutLeaks) {
  const DropCase cases[] = {
      {"one thread, batch 2: two groups not taken and one filling",
       {.workers = 1, .windows_per_call = 2, .windows_per_group = 3},
       2,
       2,
       {multi({0, 1}), single(2), multi({3, 4}), single(5), multi({6, 7})},
       1,
       true},
      {"3 workers: two groups not taken and one filling",
       {.workers = 3, .windows_per_call = 1, .windows_per_group = 4},
       2,
       1,
       {},
       3,
       true},
      {"one thread, batch 4: a batch not yet full is never decoded",
       decode_schedule(1, 4),
       0,
       2,
       {},
       0,
       false},
      {"nothing added", decode_schedule(3, 1), 0, 0, {}, 0, false},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int total = c.closed * static_cast<int>(c.schedule.windows_per_group) + c.open;
    FakeState state;
    fake = &state;
    const std::vector<Window> windows = make_windows(total);
    state.script = Script{.windows = &windows, .held = c.decoding_at_the_end ? 0 : -1};
    size_t started = 0;
    {
      const Recognizer recognizer(kFakeEngine, kRecognizer);
      const StartedThreads threads;
      auto decoder = std::make_unique<GroupDecoder>(recognizer, c.schedule, ignore_done);
      for (const Window& window : windows) decoder->add(window);
      EXPECT_EQ(decoder->closed_groups(), static_cast<size_t>(c.closed));
      if (c.decoding_at_the_end) wait_for([] { return fake->held_begun; }, "window 0 begun");
      started = threads.count();
      // Window 0 is let go while the decoder goes or just before: either way
      // it has begun, so it must be finished rather than abandoned.
      std::thread releaser;
      if (c.decoding_at_the_end) releaser = std::thread(release_held);
      decoder.reset();
      if (releaser.joinable()) releaser.join();
    }
    fake = nullptr;

    expect_clean(state);
    EXPECT_LE(started, c.threads_at_most);
    EXPECT_LE(state.streams.size(), static_cast<size_t>(total));
    std::vector<int> decoded;
    for (const Call& call : state.calls) {
      decoded.insert(decoded.end(), call.windows.begin(), call.windows.end());
    }
    EXPECT_EQ(std::set<int>(decoded.begin(), decoded.end()).size(), decoded.size())
        << "a window decoded twice";
    EXPECT_EQ(std::count(decoded.begin(), decoded.end(), 0), c.decoding_at_the_end ? 1 : 0);
    if (c.schedule.workers < 2) {
      // The windows not yet begun may or may not have been dropped, but the
      // ones decoded are the first, in the batches of their groups.
      EXPECT_TRUE(state.calls.size() <= c.order.size() &&
                  std::equal(state.calls.begin(), state.calls.end(), c.order.begin()));
    } else {
      for (const Call& call : state.calls) EXPECT_FALSE(call.multi);
    }
  }
}

}  // namespace
