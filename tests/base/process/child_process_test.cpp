#include "process/child_process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/hang_watchdog.h"
#include "support/process_exists.h"
#include "support/subreaper.h"

namespace {

// The first line of fd, without its line feed.
std::string read_line(int fd) {
  std::string line;
  for (char c;;) {
    const ssize_t n = retry_interrupted([&] { return ::read(fd, &c, 1); });
    if (n <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

pid_t as_pid(const std::string& text) {
  pid_t pid = -1;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

TEST(ChildProcess, WaitGivesHowTheChildEnded) {
  struct Case {
    const char* name;
    const char* script;
    ChildExit exit;
  };
  const Case cases[] = {
      {"status 0", "exit 0", {ChildExit::Kind::kExited, 0}},
      {"status 3", "exit 3", {ChildExit::Kind::kExited, 3}},
      {"killed by a signal", "kill -TERM $$", {ChildExit::Kind::kSignalled, SIGTERM}},
  };
  for (const Case& c : cases) {
    Result<StartedChild> started = ChildProcess::start({"sh", {"sh", "-c", c.script}, ""});
    ASSERT_TRUE(started) << c.name << ": " << started.error().text();
    const Result<ChildExit> exit = started->process.wait();
    ASSERT_TRUE(exit) << c.name << ": " << exit.error().text();
    EXPECT_EQ(*exit, c.exit) << c.name;
    EXPECT_EQ(exit->succeeded(), c.exit.value == 0 && c.exit.kind == ChildExit::Kind::kExited)
        << c.name;
  }
}

// start learns that exec went through from the end of the start report,
// which only the child's close-on-exec copy may hold: a copy left open here
// would keep start waiting for good. Tried in a process of its own, so that a
// start that never returns fails this case instead of hanging the test.
TEST(ChildProcess, StartReturnsOnceTheProgramRuns) {
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    Result<StartedChild> started = ChildProcess::start({"sh", {"sh", "-c", "exit 0"}, ""});
    std::_Exit(started && started->process.wait() ? 0 : 2);
  }
  const std::optional<int> status = reap_within(tester, std::chrono::seconds(5));
  ASSERT_TRUE(status) << "start had not returned 5 s after starting sh: it waits for the end of "
                         "the start report, which a write end left open in the parent keeps away";
  EXPECT_EQ(ChildExit::from_wait_status(*status), (ChildExit{ChildExit::Kind::kExited, 0}));
}

std::atomic<int> interruptions = 0;
void count_interruption(int) { ++interruptions; }

// A handler installed without SA_RESTART makes the kernel fail a blocked
// wait with EINTR; the wait is made again and gives the child's exit.
TEST(ChildProcess, WaitsAgainWhenASignalInterruptsIt) {
  struct sigaction action = {};
  action.sa_handler = count_interruption;
  struct sigaction old = {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  Result<StartedChild> started = ChildProcess::start({"sh", {"sh", "-c", "sleep 0.5; exit 4"}, ""});
  ASSERT_TRUE(started) << started.error().text();
  const pthread_t waiting = ::pthread_self();
  std::thread interrupter([&] {
    // A few signals, so that some come while the wait blocks.
    while (interruptions < 3) {
      ::pthread_kill(waiting, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const Result<ChildExit> exit = started->process.wait();
  interrupter.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(exit) << exit.error().text();
  EXPECT_EQ(*exit, (ChildExit{ChildExit::Kind::kExited, 4}));
}

TEST(ChildProcess, KilledChildEndsBySigkill) {
  Result<StartedChild> started = ChildProcess::start({"sleep", {"sleep", "1000"}, ""});
  ASSERT_TRUE(started) << started.error().text();
  started->process.kill();
  const Result<ChildExit> exit = started->process.wait();
  ASSERT_TRUE(exit) << exit.error().text();
  EXPECT_EQ(*exit, (ChildExit{ChildExit::Kind::kSignalled, SIGKILL}));
}

TEST(ChildProcess, IsWaitedForOnlyOnce) {
  Result<StartedChild> started = ChildProcess::start({"true", {"true"}, ""});
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(started->process.wait());
  const Result<ChildExit> again = started->process.wait();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "No child processes (os error 10)");
}

// A child that says its process id on its output, then sleeps.
const ChildCommand kSleeper{"sh", {"sh", "-c", "echo $$; exec sleep 1000"}, ""};

TEST(ChildProcess, OwnerGoingAwayKillsAndReapsTheChild) {
  pid_t pid = -1;
  {
    Result<StartedChild> started = ChildProcess::start(kSleeper);
    ASSERT_TRUE(started) << started.error().text();
    pid = as_pid(read_line(started->output.get()));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));
}

TEST(ChildProcess, LeadsAGroupOfItsOwn) {
  Result<StartedChild> started = ChildProcess::start(kSleeper);
  ASSERT_TRUE(started) << started.error().text();
  const pid_t pid = as_pid(read_line(started->output.get()));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
}

// The test process takes in the orphans of its children, so it can wait for
// them; a wait that does not end is ended by the watchdog.
class ChildProcessGroupTest : public ::testing::Test {
 protected:
  // Ends a hung test; no test depends on how long anything takes.
  const HangWatchdog watchdog_;

  const ScopedSubreaper subreaper_;
};

// A child that starts a process of its own and does not wait for it, as a
// wrapper script does when its ffmpeg outlives it: however the child ends,
// what it left in its group ends with it.
TEST_F(ChildProcessGroupTest, EndsWhatTheChildLeftInItsGroup) {
  enum class End { kWait, kKillThenWait, kDropOwner };
  struct Case {
    const char* name;
    const char* after_start;  // shell commands once the leftover runs
    End end;
    ChildExit exit;  // not looked at for kDropOwner
  };
  const Case cases[] = {
      {"exits with status 0", "exit 0", End::kWait, {ChildExit::Kind::kExited, 0}},
      {"exits with status 3", "exit 3", End::kWait, {ChildExit::Kind::kExited, 3}},
      {"killed by a signal", "kill -TERM $$", End::kWait, {ChildExit::Kind::kSignalled, SIGTERM}},
      {"killed by its owner", "wait", End::kKillThenWait, {ChildExit::Kind::kSignalled, SIGKILL}},
      {"owner going away", "wait", End::kDropOwner, {}},
  };
  for (const Case& c : cases) {
    // The leftover keeps standard error, as a wrapper's ffmpeg would.
    const std::string script = std::string("sleep 1000 >/dev/null & echo $!; ") + c.after_start;
    pid_t leftover = -1;
    {
      Result<StartedChild> started = ChildProcess::start({"sh", {"sh", "-c", script}, ""});
      ASSERT_TRUE(started) << c.name << ": " << started.error().text();
      leftover = as_pid(read_line(started->output.get()));
      ASSERT_GT(leftover, 0) << c.name;
      if (c.end == End::kKillThenWait) started->process.kill();
      if (c.end != End::kDropOwner) {
        const Result<ChildExit> exit = started->process.wait();
        ASSERT_TRUE(exit) << c.name << ": " << exit.error().text();
        EXPECT_EQ(*exit, c.exit) << c.name;
      }
    }
    // Handed to this process when the child ended.
    const std::optional<int> status = reap_within(leftover, kOrphanEndTime);
    ASSERT_TRUE(status) << c.name << ": what the child left in its group outlived it";
    EXPECT_EQ(ChildExit::from_wait_status(*status),
              (ChildExit{ChildExit::Kind::kSignalled, SIGKILL}))
        << c.name;
  }
}

}  // namespace
