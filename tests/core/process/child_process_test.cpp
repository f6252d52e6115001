#include "process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "support/process_exists.h"

namespace {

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

TEST(ChildProcess, OwnerGoingAwayKillsAndReapsTheChild) {
  pid_t pid = -1;
  {
    Result<StartedChild> started = ChildProcess::start({"sleep", {"sleep", "1000"}, ""});
    ASSERT_TRUE(started) << started.error().text();
    pid = started->process.pid();
    ASSERT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));
}

}  // namespace
