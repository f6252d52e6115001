// Decodes groups of windows on threads of its own while the thread that
// hands the windows over goes on reading: each window is handed over as soon
// as it is cut, and a group is closed once it holds all its windows. One
// owning thread adds windows, closes groups and takes them back; the
// decoding threads touch only the windows handed over, their words and the
// recognizer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "asr/decode_schedule.h"
#include "asr/recognizer.h"
#include "asr/word.h"
#include "audio/window.h"
#include "process/unique_fd.h"

// A group's words, in window order and within a window in token order, and
// where its last window ends.
struct DecodedGroup {
  double end_seconds = 0.0;
  std::vector<Word> words;
};

class GroupDecoder {
 public:
  // With fewer than 2 workers one thread decodes in consecutive batches of
  // schedule.batch windows of a group (a batch begins once it is full or its
  // group is closed); otherwise up to schedule.workers threads decode one
  // window at a time each, oldest first, whatever group it belongs to. The
  // threads start as windows arrive, never more than windows; a thread that
  // cannot start ends the process. ready is an event descriptor
  // (create_event_fd) that the decoder signals when a group is done.
  GroupDecoder(const Recognizer& recognizer, DecodeSchedule schedule, UniqueFd ready);
  GroupDecoder(const GroupDecoder&) = delete;
  GroupDecoder& operator=(const GroupDecoder&) = delete;
  // Windows not yet begun are dropped; the ones being decoded are finished,
  // since the engine cannot be interrupted, and every thread is joined.
  ~GroupDecoder();

  // Adds a window to the open group, opening one when there is none.
  void add(Window window);
  // Closes the open group, which must hold a window.
  void close_group();
  bool has_open_group() const;

  // Closed groups not yet taken back.
  size_t closed_groups() const;

  // Readable whenever a group has been done since it was last drained
  // (drain_event); for poll beside other descriptors.
  int ready_fd() const { return ready_.get(); }

  // Whether the oldest closed group has been decoded (false for none).
  bool oldest_done() const;

  // The oldest closed group, once decoded; waits for it. There must be one.
  DecodedGroup take_oldest();

 private:
  struct Unit;
  struct Group;
  struct Work {
    Group* group = nullptr;
    Unit* unit = nullptr;
  };

  size_t thread_limit() const;
  size_t unit_windows() const;
  void seal_batch(Group& group);
  void unit_queued();
  bool take_work(Work& work);
  void decode_work();

  const Recognizer& recognizer_;
  const DecodeSchedule schedule_;
  const UniqueFd ready_;  // an eventfd

  mutable std::mutex mutex_;
  std::condition_variable work_or_stop_;       // for the decoding threads
  std::condition_variable group_done_;         // for the owning thread
  std::deque<std::unique_ptr<Group>> groups_;  // oldest first; only the last may be open
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // started and joined by the owning thread
};
