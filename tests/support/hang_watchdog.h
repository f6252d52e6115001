// A deadline for a test that could hang: when the test outlives it, the
// process ends at once with the test's name on standard error, so that a
// hang fails in seconds instead of at ctest's timeout. One per test, made on
// the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

class HangWatchdog {
 public:
  // Long enough for every test it guards under the slowest sanitizer; a
  // test that works takes a small part of it.
  static constexpr std::chrono::seconds kDefault{20};

  explicit HangWatchdog(std::chrono::seconds deadline = kDefault)
      : thread_([this, deadline] { watch(deadline); }) {}
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;
  ~HangWatchdog() {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ended_changed_.notify_one();
    thread_.join();
  }

 private:
  void watch(std::chrono::seconds deadline) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = test == nullptr
                                 ? std::string("a test")
                                 : std::string(test->test_suite_name()) + "." + test->name();
    std::unique_lock lock(mutex_);
    if (ended_changed_.wait_for(lock, deadline, [this] { return ended_; })) return;
    const std::string report =
        "hung: " + name + " took more than " + std::to_string(deadline.count()) + " s\n";
    (void)::write(STDERR_FILENO, report.data(), report.size());
    std::_Exit(1);
  }

  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
  std::thread thread_;
};
