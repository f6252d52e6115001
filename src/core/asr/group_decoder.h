// Decodes groups of windows on threads of its own while the thread that
// hands the windows over goes on reading: each window is handed over as soon
// as it is cut, and a group is closed once it holds its windows. One owning
// thread adds windows, ends the stream and takes groups back, and never
// waits here: it learns of a decoded group from notify_done, in its own
// wait. The decoding threads touch only the windows handed over, their words
// and the recognizer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "asr/decode_schedule.h"
#include "asr/recognizer.h"
#include "asr/word.h"
#include "audio/window.h"

// A group's words, in window order and within a window in token order, and
// where its last window ends.
struct DecodedGroup {
  double end_seconds = 0.0;
  std::vector<Word> words;
};

class GroupDecoder {
 public:
  // The schedule's groups, each of windows_per_group windows but the last.
  // With one thread, it decodes in consecutive engine calls of
  // windows_per_call windows of a group (a call begins once it is full or its
  // group is closed); with several, each decodes one window at a time, oldest
  // first, whatever group it belongs to. The threads start as windows arrive,
  // never more than windows; a thread that cannot start ends the process.
  // notify_done is called on a decoding or the owning thread, without the
  // decoder's lock, each time a group is done, once take_oldest can see it;
  // what it refers to must outlive the decoder.
  GroupDecoder(const Recognizer& recognizer, DecodeSchedule schedule,
               std::function<void()> notify_done);
  GroupDecoder(const GroupDecoder&) = delete;
  GroupDecoder& operator=(const GroupDecoder&) = delete;
  // Stops, and joins every thread.
  ~GroupDecoder();

  // Once the run has failed: windows not yet begun are never decoded; the
  // ones being decoded are finished, since the engine cannot be interrupted.
  // Returns at once; nothing but destruction may follow.
  void stop();

  // Adds a window to the group filling, which it closes when it completes it.
  void add(Window window);
  // At the end of the stream: closes the group still filling, the last and
  // shorter one, if there is one.
  void close_last_group();

  // Closed groups not yet taken back.
  size_t closed_groups() const;

  // Whether the oldest closed group has been decoded (false for none). Any
  // thread: public for the tests that look, from the notifier, at what a
  // signal announces.
  bool oldest_done() const;

  // The oldest closed group when it has been decoded, else nothing; never waits.
  std::optional<DecodedGroup> take_oldest();

 private:
  struct Call;
  struct Group;
  struct Work {
    Group* group = nullptr;
    Call* call = nullptr;
  };

  // Under the lock: the windows filling the group's next call become a call
  // that the threads may take.
  static void queue_call(Group& group);
  // Under the lock: closes the group; returns whether that queued a call,
  // the one its last windows were filling.
  bool close(Group& group);
  void call_queued();  // on the owning thread
  bool take_work(Work& work);
  void decode_work();

  const Recognizer& recognizer_;
  const DecodeSchedule schedule_;
  const std::function<void()> notify_done_;

  mutable std::mutex mutex_;
  std::condition_variable work_or_stop_;       // for the decoding threads
  std::deque<std::unique_ptr<Group>> groups_;  // oldest first; only the last may be open
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // started and joined by the owning thread
};
