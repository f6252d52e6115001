// FfmpegInput against a fake ffmpeg, read to its end by the simplest loop
// (support/stream_audio.h): the samples of each read, the arguments, the
// child's descriptors, its error text, and how it ends when reading stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "fake_ffmpeg_script.h"
#include "process/child_process.h"
#include "process/error_text_collector.h"
#include "support/hang_watchdog.h"
#include "support/process_exists.h"
#include "support/run_within.h"
#include "support/scratch_dir.h"
#include "support/stream_audio.h"
#include "support/subreaper.h"

namespace {

namespace fs = std::filesystem;

const std::string kFake = FAKE_FFMPEG_PATH;
// The value of one 16-bit step, 2^-15: a sample of 32767 becomes 0.999969482421875 and -32768
// becomes -1. These products are exact in a float, so the tests can compare with ==.
constexpr float kStep = 0x1p-15f;

// Folds success and failure into one string, so a table can list either as its expected result and
// a mismatch shows the error text.
std::string describe(const Status& status) { return status ? "success" : status.error().text(); }

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
 public:
  // Keeps the name's pointer without copying the text, so the name has to outlive the object, as a
  // string literal does.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. If the
    // variable was unset, old_ stays empty and the destructor unsets it again, instead of leaving
    // an empty value.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A copy would restore the variable a second time, perhaps after someone else had changed it.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Changes how the whole process handles a signal for one scope, then puts the old handler back. An
// ignored signal stays ignored across exec, so children are affected too unless they are started
// with it reset.
class ScopedDisposition {
 public:
  ScopedDisposition(int signal, sighandler_t handler)
      : signal_(signal), old_(::signal(signal, handler)) {}
  ScopedDisposition(const ScopedDisposition&) = delete;
  ScopedDisposition& operator=(const ScopedDisposition&) = delete;
  ~ScopedDisposition() { ::signal(signal_, old_); }

 private:
  int signal_;
  sighandler_t old_;
};

struct Outcome {
  Status status;
  std::vector<float> samples;
  std::vector<size_t> chunk_sizes;
  // Addresses of the chunks, kept only to count distinct ones and not to be read through.
  std::set<const float*> chunk_storage;
};

class FfmpegInputTest : public ::testing::Test {
 protected:
  // Ends a hung test; no test depends on how long anything takes.
  const HangWatchdog watchdog_;

  fs::path record_file() const { return scratch_.path() / "record"; }

  // Writes the script, streams the fake's output to its end and collects what the consumer was
  // given. The consumer accepts each chunk, so a failure in the outcome comes from the stream
  // itself. The script file is replaced on each call, which lets a test run many cases in one
  // fixture.
  Outcome run(const FakeScript& script, const std::string& program = kFake,
              double start_seconds = 0.0) {
    script.write_to(script_file_);
    Outcome outcome;
    outcome.status =
        stream_audio(program, "input.wav", start_seconds, [&](std::span<const float> chunk) {
          // Copied here, during the call, because the chunk is only a view of the samples.
          outcome.samples.insert(outcome.samples.end(), chunk.begin(), chunk.end());
          outcome.chunk_sizes.push_back(chunk.size());
          outcome.chunk_storage.insert(chunk.data());
          return Status{};
        });
    return outcome;
  }

  // The order of these members matters: the script path is built from the scratch directory, and
  // the variable from the script path. Destruction runs the other way, so the environment stops
  // naming the script before the directory object goes.
  ScratchDir scratch_;
  const fs::path script_file_ = scratch_.path() / "script";
  const ScopedVariable script_variable_{"FAKE_FFMPEG_SCRIPT", script_file_.string()};
};

TEST_F(FfmpegInputTest, HandsOnEachReadAsOneChunk) {
  struct Case {
    const char* name;
    FakeScript script;
    std::vector<float> samples;
    std::vector<size_t> chunk_sizes;
  };
  // The fake waits until each write has been taken, so the read sizes are known. A read of n bytes
  // yields (n + carried byte) / 2 samples and carries what is left over. With two reads of 3
  // bytes, the first gives 1 sample and carries 0xFF; that byte and the 3 new ones make 4 bytes,
  // so 2 samples. A lone byte without a carry gives 0 samples, and the consumer is still called
  // with an empty chunk.
  const Case cases[] = {
      {"extremes and signs",
       FakeScript().out(8, {0xFF, 0x7F, 0x00, 0x80, 0x01, 0x00, 0xFF, 0xFF}),
       {0.999969482421875f, -1.0f, 0.000030517578125f, -0.000030517578125f},
       {4}},
      {"odd read joins its last byte with the next read",
       FakeScript().out(3, {0x01, 0x00, 0xFF}).out(3, {0x7F, 0x02, 0x00}),
       {kStep, 0.999969482421875f, 2 * kStep},
       {1, 2}},
      {"one-byte read after a carry yields exactly one sample",
       FakeScript().out(3, {0x00, 0x00, 0x00}).out(1, {0x80}).out(2, {0xFF, 0x7F}),
       {0.0f, -1.0f, 0.999969482421875f},
       {1, 1, 1}},
      {"one-byte read without a carry yields an empty chunk",
       FakeScript().out(1, {0x03, 0x00}),
       {3 * kStep},
       {0, 1}},
      {"odd total drops its last byte", FakeScript().out(3, {0x01, 0x00, 0x02}), {kStep}, {1}},
      {"no output", FakeScript(), {}, {}},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.script);
    EXPECT_EQ(describe(outcome.status), "success") << c.name;
    EXPECT_EQ(outcome.samples, c.samples) << c.name;
    EXPECT_EQ(outcome.chunk_sizes, c.chunk_sizes) << c.name;
  }
}

TEST_F(FfmpegInputTest, PassesTheArgumentVector) {
  struct Case {
    const char* name;
    double start_seconds;
    const char* offset;
  };
  const Case cases[] = {
      {"zero", 0.0, "0.000"},
      {"rounded", 12.3456, "12.346"},
      {"tie to even", 0.0625, "0.062"},
      {"negative", -1.5, "-1.500"},
      {"not a number", std::nan(""), "NaN"},
      {"infinity", HUGE_VAL, "inf"},
      {"negative infinity", -HUGE_VAL, "-inf"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(FakeScript().record(record_file()), kFake, c.start_seconds);
    // Stops here if the run failed, since the record file could still be the one from the previous
    // case.
    ASSERT_EQ(describe(outcome.status), "success") << c.name;
    const std::vector<std::string> expected = {
        kFake,    "-nostdin", "-hide_banner", "-loglevel", "error", "-ss",
        c.offset, "-i",       "input.wav",    "-vn",       "-ac",   "1",
        "-ar",    "16000",    "-f",           "s16le",     "pipe:1"};
    EXPECT_EQ(FakeRecord::read(record_file()).arguments, expected) << c.name;
  }
}

TEST_F(FfmpegInputTest, FailedFfmpegReportsItsTrimmedErrorText) {
  struct Case {
    const char* name;
    FakeScript script;
    std::string result;
  };
  // The error text counts only when the child fails, by status or by signal; with nothing to
  // report, the prefix stands alone. In the invalid UTF-8 case the byte FF becomes one replacement
  // character, and the unfinished sequence E2 82 becomes one as well, not two.
  const Case cases[] = {
      {"status 1 with a message",
       FakeScript().err("\n  input.wav: Invalid data found when processing input\n").exit(1),
       "ffmpeg failed: input.wav: Invalid data found when processing input"},
      {"Unicode white space trimmed, inner line breaks kept",
       FakeScript().err("\u3000first\n\tsecond\u00A0\u2029").exit(2),
       "ffmpeg failed: first\n\tsecond"},
      {"killed by a signal after writing",
       FakeScript().out(2, {0x00, 0x00}).err("partial").signal(SIGKILL), "ffmpeg failed: partial"},
      {"killed by a signal without a word", FakeScript().signal(SIGTERM), "ffmpeg failed: "},
      {"empty standard error", FakeScript().exit(1), "ffmpeg failed: "},
      {"only white space", FakeScript().err(" \r\n\t\v\f ").exit(1), "ffmpeg failed: "},
      {"invalid UTF-8 replaced", FakeScript().err("bad \xFF byte, cut \xE2\x82").exit(1),
       "ffmpeg failed: bad \uFFFD byte, cut \uFFFD"},
      {"status 0 ignores the text", FakeScript().err("just a warning\n").exit(0), "success"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(run(c.script).status), c.result) << c.name;
}

TEST_F(FfmpegInputTest, ConsumerErrorKillsAndReapsTheChildAtOnce) {
  // The fake would wait for good: only its kill lets the call return.
  FakeScript().record(record_file()).out(2, {0x01, 0x00}).forever().write_to(script_file_);
  int calls = 0;
  std::promise<void> consumed;
  Status status;
  // The call runs on a thread of its own, so that this one can watch the child while stream_audio
  // is still busy ending it.
  std::thread reader([&] {
    status = stream_audio(kFake, "input.wav", 0.0, [&](std::span<const float>) {
      // Only on the first call, because setting a promise twice throws. Further calls are still
      // counted, so the check at the end can report them.
      if (++calls == 1) consumed.set_value();
      return Status(fail(RunError("write transcript line", RunError::system(EPIPE))));
    });
  });
  // The script records before it writes output, so once a chunk has arrived the record file is
  // complete and the pid can be read.
  ASSERT_EQ(consumed.get_future().wait_for(HangWatchdog::kDefault), std::future_status::ready);
  const pid_t pid = FakeRecord::read(record_file()).pid;
  ASSERT_GT(pid, 0);
  const bool gone = process_gone_within(pid, std::chrono::seconds(1));
  EXPECT_TRUE(gone) << "ffmpeg still there 1 s after the consumer failed";
  // If the child survived, it has to be ended here, or the join below would wait for a call that
  // cannot finish.
  if (!gone) ::kill(pid, SIGKILL);
  reader.join();
  // Status and calls are written by the reader thread, so they are read only after the join.
  EXPECT_EQ(describe(status), "write transcript line: Broken pipe (os error 32)");
  EXPECT_EQ(calls, 1);
}

TEST_F(FfmpegInputTest, DrainsBothPipesAtOnce) {
  // 64 rounds of 16384 bytes make 1 MiB on each pipe, far above the usual pipe capacity on Linux
  // of 64 KiB. If one pipe were read to its end before the other, the fake would block writing to
  // the unread one and neither side would go on.
  constexpr size_t kRounds = 64, kOutBytes = 16384, kErrBytes = 16384;
  const Outcome outcome = run(FakeScript().both(kRounds, kOutBytes, kErrBytes).exit(1));
  // More than the collector keeps: its start and its end are reported.
  const size_t left_out = kRounds * kErrBytes - kErrorTextBytes;
  EXPECT_EQ(describe(outcome.status), "ffmpeg failed: " + std::string(kErrorTextHeadBytes, 'e') +
                                          "\n[... " + std::to_string(left_out) +
                                          " bytes left out ...]\n" +
                                          std::string(kErrorTextTailBytes, 'e'));
  // Two 0x01 bytes make the sample 0x0101, or 257, and 1048576 bytes make 524288 samples. All
  // bytes are equal, so the result does not depend on where the reads split; a byte of the error
  // text among them would show.
  EXPECT_EQ(outcome.samples, std::vector<float>(kRounds * kOutBytes / 2, 0x0101 * kStep));
  EXPECT_EQ(outcome.chunk_storage.size(), 1u) << "the chunk was reallocated";
}

TEST_F(FfmpegInputTest, ChildHasOnlyItsStandardStreams) {
  // As the program does, and a descriptor that some other code left inheritable.
  const ScopedDisposition ignore_pipe(SIGPIPE, SIG_IGN);
  // Opened without O_CLOEXEC, so exec alone would pass it on to the child.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  const Outcome outcome = run(FakeScript().record(record_file()));
  ::close(inheritable);
  ASSERT_EQ(describe(outcome.status), "success");
  const FakeRecord record = FakeRecord::read(record_file());
  std::set<int> open;
  for (const auto& [fd, target] : record.descriptors) open.insert(fd);
  // The fake closes its script before running any instruction and leaves the descriptor of its own
  // directory listing out of the record, so the set holds just what it inherited.
  EXPECT_EQ(open, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(record.descriptors.at(0), "/dev/null");
  EXPECT_TRUE(record.descriptors.at(1).starts_with("pipe:")) << record.descriptors.at(1);
  EXPECT_TRUE(record.descriptors.at(2).starts_with("pipe:")) << record.descriptors.at(2);
  // The link text of a pipe carries its inode number, so equal texts would mean that both streams
  // share one pipe.
  EXPECT_NE(record.descriptors.at(1), record.descriptors.at(2));
  // exec resets caught signals but keeps ignored ones, so with SIGPIPE ignored in this process,
  // "default" shows that it was reset for the child.
  EXPECT_EQ(record.pipe_signal, "default");
}

TEST_F(FfmpegInputTest, FailedWaitIsReported) {
  // With SIGCHLD ignored the kernel reaps the child itself, so waiting fails.
  const ScopedDisposition reap_on_exit(SIGCHLD, SIG_IGN);
  // Without an exit status the run cannot be judged a success or an ffmpeg failure, so the error
  // of the wait itself is expected, without the error text.
  EXPECT_EQ(describe(run(FakeScript().err("text nobody reads").exit(1)).status),
            "No child processes (os error 10)");
}

// ffmpeg behind a shell script that runs the fake as its own child instead of
// exec'ing it, as wrappers that add nice or a container often do. The test
// process takes in the fake when the script ends, so it can see how the fake
// ended; a stream_audio that waits for the fake is ended by the watchdog.
class FfmpegInputWrapperTest : public FfmpegInputTest {
 protected:
  // The script: `lines`, with FAKE standing for the fake's path, then
  // `exit $status`, where status holds the fake's exit status.
  fs::path wrapper(std::string lines) const {
    // The search starts over after each replacement, so the fake's path must not contain FAKE
    // itself. The single quotes keep a path with spaces together as one shell word.
    for (size_t at; (at = lines.find("FAKE")) != std::string::npos;) {
      lines.replace(at, 4, "'" + kFake + "'");
    }
    const fs::path file = scratch_.path() / "wrapper";
    // The temporary stream is closed before the script is run; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(file) << "#!/bin/sh\n" << lines << "\nexit $status\n";
    fs::permissions(file, fs::perms(0755));
    return file;
  }

  fs::path leftover_file() const { return scratch_.path() / "leftover"; }

  pid_t leftover_pid() const {
    pid_t pid = -1;
    std::ifstream(leftover_file()) >> pid;
    return pid;
  }

  // call within a deadline; when it takes longer, the process that holds
  // the pipes is killed, so that it can end.
  static std::optional<Status> within_deadline(const std::function<Status()>& call,
                                               const std::function<pid_t()>& holder) {
    return run_within<Status>(
        kCallDeadline, call,
        [&] {
          if (const pid_t pid = holder(); pid > 0) ::kill(pid, SIGKILL);
        },
        "what the wrapper left holds ffmpeg's pipes, and the run waits for their end");
  }

  const ScopedSubreaper subreaper_;
};

TEST_F(FfmpegInputWrapperTest, ConsumerErrorEndsTheWrappersChild) {
  struct Case {
    const char* name;
    const char* lines;
    FakeScript script;
    int end_signal;
  };
  const Case cases[] = {
      {"holding both pipes without a word", "FAKE \"$@\"; status=$?",
       FakeScript().record(record_file()).out(2, {0x01, 0x00}).forever(), SIGKILL},
      // Out of the group's reach: only the closed output ends it. The shell
      // becomes a program that never reaps, so the fake is this test's to reap.
      {"writing on in a session of its own", "setsid FAKE \"$@\" &\nexec sleep 1000",
       FakeScript().record(record_file()).out(2, {0x01, 0x00}).both(64, 16384, 0), SIGPIPE},
  };
  for (const Case& c : cases) {
    c.script.write_to(script_file_);
    const std::optional<Status> status = within_deadline(
        [&] {
          return stream_audio(
              wrapper(c.lines).string(), "input.wav", 0.0, [](std::span<const float>) {
                return Status(fail(RunError("write transcript line", RunError::system(EPIPE))));
              });
        },
        [this] { return FakeRecord::read(record_file()).pid; });
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(describe(*status), "write transcript line: Broken pipe (os error 32)") << c.name;
    const pid_t fake = FakeRecord::read(record_file()).pid;
    ASSERT_GT(fake, 0) << c.name;
    const std::optional<int> ended = reap_within(fake, kOrphanEndTime);
    ASSERT_TRUE(ended) << c.name << ": ffmpeg outlived the run";
    EXPECT_EQ(ChildExit::from_wait_status(*ended),
              (ChildExit{ChildExit::Kind::kSignalled, c.end_signal}))
        << c.name;
  }
}

// A wrapper that leaves a process behind on standard error after its ffmpeg
// has ended: the outcome is the wrapper's, and the leftover ends with the run.
TEST_F(FfmpegInputWrapperTest, ProcessLeftOnStandardErrorEndsWithTheRun) {
  struct Case {
    const char* name;
    FakeScript script;
    std::string result;
  };
  const Case cases[] = {
      {"after success", FakeScript().out(2, {0x01, 0x00}).err("a warning\n").exit(0), "success"},
      {"after a failure", FakeScript().err("input.wav: Invalid data\n").exit(1),
       "ffmpeg failed: input.wav: Invalid data"},
  };
  const std::string lines = "FAKE \"$@\"; status=$?\nsleep 1000 >/dev/null &\necho $! > '" +
                            leftover_file().string() + "'";
  for (const Case& c : cases) {
    const std::optional<Status> status =
        within_deadline([&] { return run(c.script, wrapper(lines).string()).status; },
                        [this] { return leftover_pid(); });
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(describe(*status), c.result) << c.name;
    const pid_t leftover = leftover_pid();
    ASSERT_GT(leftover, 0) << c.name;
    const std::optional<int> ended = reap_within(leftover, kOrphanEndTime);
    ASSERT_TRUE(ended) << c.name << ": what the wrapper left on standard error outlived the run";
    EXPECT_EQ(ChildExit::from_wait_status(*ended),
              (ChildExit{ChildExit::Kind::kSignalled, SIGKILL}))
        << c.name;
  }
}

// The caller runs in base/, which holds tools/ffmpeg, bin/worker-fake-ffmpeg
// (bin/ being all of PATH) and linked-tools/ as a link to tools/.
class FfmpegInputProgramTest : public FfmpegInputTest {
 protected:
  void SetUp() override {
    FfmpegInputTest::SetUp();
    fs::create_directories(base_ / "tools");
    fs::create_directories(base_ / "bin");
    // Links to the one fake put it under several paths and names.
    fs::create_symlink(kFake, base_ / "tools/ffmpeg");
    fs::create_symlink(kFake, base_ / "bin/worker-fake-ffmpeg");
    fs::create_directory_symlink(base_ / "tools", base_ / "linked-tools");
    std::ofstream(base_ / "tools/plain-file") << "not a program\n";
    // No execute bit, so starting this file fails with a permission error.
    fs::permissions(base_ / "tools/plain-file", fs::perms(0644));
    // The current directory belongs to the whole process, so it is saved before the change and
    // restored in TearDown, before the scratch directory's object is destroyed.
    old_directory_ = fs::current_path();
    fs::current_path(base_);
  }
  void TearDown() override {
    fs::current_path(old_directory_);
    FfmpegInputTest::TearDown();
  }

  const fs::path base_ = scratch_.path() / "base";
  // Only bin/ is searched, so a bare name can be found nowhere else. Built from base_, which must
  // be declared first.
  const ScopedVariable path_variable_{"PATH", (base_ / "bin").string()};
  fs::path old_directory_;
};

TEST_F(FfmpegInputProgramTest, ChildRunsInTheProgramsDirectory) {
  struct Case {
    const char* name;
    std::string program;
    std::string directory;  // from base/
  };
  // A relative program path is meant from the caller's directory. If it were looked up after the
  // change to tools/, "tools/ffmpeg" would mean tools/tools/ffmpeg and the start would fail. A
  // bare name has no directory part, so the child stays in base/.
  const Case cases[] = {
      {"bare name through PATH", "worker-fake-ffmpeg", "."},
      {"absolute path", (base_ / "tools/ffmpeg").string(), "tools"},
      {"relative path with a slash", "tools/ffmpeg", "tools"},
      {"relative path from the current directory", "./tools/ffmpeg", "tools"},
      {"directory through a symbolic link", "linked-tools/ffmpeg", "linked-tools"},
  };
  for (const Case& c : cases) {
    const fs::path input = base_ / c.directory / "input.wav";
    // Creates an empty input.wav only in the directory expected for this case and removes it after
    // the run, so a later case cannot find it by accident.
    std::ofstream{input};
    const Outcome outcome = run(FakeScript().record(record_file()), c.program);
    fs::remove(input);
    ASSERT_EQ(describe(outcome.status), "success") << c.name;
    const FakeRecord record = FakeRecord::read(record_file());
    // getcwd reports the path with links resolved, so the expected one is made canonical too:
    // linked-tools becomes tools.
    EXPECT_EQ(record.working_directory, fs::canonical(base_ / c.directory).string()) << c.name;
    EXPECT_TRUE(record.input_exists) << c.name << ": the relative input is not found there";
    ASSERT_FALSE(record.arguments.empty()) << c.name;
    // The child sees the program name as the caller typed it, even where the path leads through a
    // link.
    EXPECT_EQ(record.arguments[0], c.program) << c.name;
  }
}

TEST_F(FfmpegInputProgramTest, ProgramThatCannotStart) {
  constexpr const char* kMissing = "start ffmpeg: No such file or directory (os error 2)";
  constexpr const char* kRefused = "start ffmpeg: Permission denied (os error 13)";
  struct Case {
    const char* name;
    std::string program;
    const char* result;
  };
  // A missing file or directory gives error 2. A file without the execute bit, or a directory in
  // place of a program, exists but cannot be executed and gives error 13.
  const Case cases[] = {
      {"missing directory", (base_ / "missing/ffmpeg").string(), kMissing},
      {"missing program in an existing directory", (base_ / "tools/absent").string(), kMissing},
      {"bare name not on PATH", "worker-absent-ffmpeg", kMissing},
      {"relative path to a missing program", "tools/absent", kMissing},
      {"no execute permission", (base_ / "tools/plain-file").string(), kRefused},
      {"relative path without execute permission", "tools/plain-file", kRefused},
      {"a directory", (base_ / "tools").string(), kRefused},
  };
  for (const Case& c : cases) {
    // An empty script ends with exit 0, so a program that did start would show up as "success".
    const Outcome outcome = run(FakeScript(), c.program);
    EXPECT_EQ(describe(outcome.status), c.result) << c.name;
    EXPECT_TRUE(outcome.chunk_sizes.empty()) << c.name;
  }
}

}  // namespace
