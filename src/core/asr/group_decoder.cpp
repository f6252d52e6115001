#include "asr/group_decoder.h"

#include <iterator>
#include <utility>

#include "asr/decode_batch.h"

// One engine call: its windows, which never change once it is queued, so a
// decoding thread reads them without the lock, and their words.
struct GroupDecoder::Call {
  std::vector<Window> windows;
  std::vector<Word> words;
};

struct GroupDecoder::Group {
  std::deque<std::unique_ptr<Call>> calls;  // queued, in window order
  std::vector<Window> filling;              // windows of the call not yet queued
  double end_seconds = 0.0;
  uint64_t windows = 0;
  size_t next = 0;      // the first call no thread has taken
  size_t finished = 0;  // calls whose words are in
  bool closed = false;

  bool done() const { return closed && filling.empty() && finished == calls.size(); }
};

GroupDecoder::GroupDecoder(const Recognizer& recognizer, DecodeSchedule schedule,
                           std::function<void()> notify_done)
    : recognizer_(recognizer), schedule_(schedule), notify_done_(std::move(notify_done)) {}

GroupDecoder::~GroupDecoder() {
  stop();
  for (std::thread& thread : threads_) thread.join();
}

void GroupDecoder::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_or_stop_.notify_all();
}

void GroupDecoder::queue_call(Group& group) {
  auto call = std::make_unique<Call>();
  call->windows = std::exchange(group.filling, {});
  group.calls.push_back(std::move(call));
}

bool GroupDecoder::close(Group& group) {
  group.closed = true;
  if (group.filling.empty()) return false;
  queue_call(group);
  return true;
}

void GroupDecoder::call_queued() {
  work_or_stop_.notify_one();
  // One thread more for each call until the limit: never more threads than windows.
  if (threads_.size() < schedule_.workers) threads_.emplace_back([this] { decode_work(); });
}

void GroupDecoder::add(Window window) {
  bool queued = false;
  {
    const std::lock_guard lock(mutex_);
    if (groups_.empty() || groups_.back()->closed) groups_.push_back(std::make_unique<Group>());
    Group& group = *groups_.back();
    group.end_seconds = window_end_seconds(window);
    group.filling.push_back(std::move(window));
    ++group.windows;
    if (group.filling.size() >= schedule_.windows_per_call) {
      queue_call(group);
      queued = true;
    }
    // Never done here: the window just added is still to be decoded.
    if (group.windows >= schedule_.windows_per_group) queued = close(group) || queued;
  }
  if (queued) call_queued();
}

void GroupDecoder::close_last_group() {
  bool queued = false;
  bool done = false;
  {
    const std::lock_guard lock(mutex_);
    if (groups_.empty() || groups_.back()->closed) return;
    Group& group = *groups_.back();
    queued = close(group);
    done = group.done();
  }
  if (queued) call_queued();
  // Only once the change is visible under the lock: the owner, woken, must find the group done.
  if (done) notify_done_();
}

size_t GroupDecoder::closed_groups() const {
  const std::lock_guard lock(mutex_);
  return groups_.size() - (!groups_.empty() && !groups_.back()->closed ? 1 : 0);
}

bool GroupDecoder::oldest_done() const {
  const std::lock_guard lock(mutex_);
  return !groups_.empty() && groups_.front()->done();
}

std::optional<DecodedGroup> GroupDecoder::take_oldest() {
  std::unique_ptr<Group> group;
  {
    const std::lock_guard lock(mutex_);
    if (groups_.empty() || !groups_.front()->done()) return std::nullopt;
    group = std::move(groups_.front());
    groups_.pop_front();
  }
  DecodedGroup decoded{.end_seconds = group->end_seconds, .words = {}};
  for (const std::unique_ptr<Call>& call : group->calls) {
    decoded.words.insert(decoded.words.end(), std::make_move_iterator(call->words.begin()),
                         std::make_move_iterator(call->words.end()));
  }
  return decoded;
}

bool GroupDecoder::take_work(Work& work) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return false;
    // The oldest call first, so that groups are done in order.
    for (const std::unique_ptr<Group>& group : groups_) {
      if (group->next < group->calls.size()) {
        work = {.group = group.get(), .call = group->calls[group->next++].get()};
        return true;
      }
    }
    work_or_stop_.wait(lock);
  }
}

void GroupDecoder::decode_work() {
  Work work;
  while (take_work(work)) {
    std::vector<Word> words = decode_batch(recognizer_, work.call->windows);
    bool done;
    {
      const std::lock_guard lock(mutex_);
      work.call->words = std::move(words);
      ++work.group->finished;
      done = work.group->done();
    }
    if (done) notify_done_();
  }
}
