// A call that could hang, given a deadline shorter than the watchdog's, so
// that a hang fails its case with what it waits for and the test goes on:
// on the deadline the case fails, and the caller's unblock wakes what the call
// waits for, so that its thread can be joined. Called on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

// The deadline these cases give a call: long enough for any run that works,
// under any sanitizer; shorter than the watchdog's, so that a run that hangs
// fails by its case.
inline constexpr std::chrono::seconds kCallDeadline{10};

// Whether `ended` became ready within the deadline; when not, the case fails
// with hang (what the call waits for) and unblock runs.
inline bool ended_within(std::future<void> ended, std::chrono::seconds deadline,
                         const std::function<void()>& unblock, std::string_view hang) {
  if (ended.wait_for(deadline) == std::future_status::ready) return true;
  ADD_FAILURE() << "not ended after " << deadline.count() << " s: " << hang;
  unblock();
  return false;
}

// The call's result on a thread of its own, or nullopt when it had not
// returned within the deadline (as ended_within).
template <class T>
std::optional<T> run_within(std::chrono::seconds deadline, const std::function<T()>& call,
                            const std::function<void()>& unblock, std::string_view hang) {
  std::optional<T> result;
  std::promise<void> ended;
  std::thread runner([&] {
    result.emplace(call());
    ended.set_value();
  });
  const bool in_time = ended_within(ended.get_future(), deadline, unblock, hang);
  runner.join();
  if (!in_time) return std::nullopt;
  return result;
}
