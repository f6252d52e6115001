// The hand-off from cutting to transcript lines, on the fake engine: which
// lines come out, in which order and when, how many groups reading holds, and
// which error wins. ffmpeg is stood in for by shell scripts that write raw
// samples the test made.
#include "transcription.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/sample_converter.h"
#include "fake_engine.h"
#include "loop_wait.h"
#include "output_lines.h"
#include "process/descriptors.h"
#include "run.h"
#include "support/hang_watchdog.h"
#include "support/process_exists.h"
#include "support/run_within.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace fake_engine;

// Two threads, groups of two windows, so that a group decodes while the next
// one fills.
constexpr DecodeSchedule kSchedule{.workers = 2, .windows_per_call = 1, .windows_per_group = 2};
constexpr size_t kWindowSamples = 320160;  // where the cutter cuts the staircase below
// Left after the last cut: too short for another, long enough to have made
// that one, so a last, shorter window.
constexpr size_t kLastSamples = 200000;
constexpr size_t kChunkSamples = 32768;  // as one full read of ffmpeg's output gives

// A staircase, one step every 20 ms: every cut lands at the start of the
// quiet-point search and every window's samples differ from every other's.
std::vector<int16_t> staircase(size_t count) {
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(i / 320 + 1);
  return samples;
}

// Samples that the cutter makes into count windows, the last a shorter one.
std::vector<int16_t> samples_of(size_t count) {
  return staircase((count - 1) * kWindowSamples + kLastSamples);
}

std::vector<float> as_floats(const std::vector<int16_t>& samples) {
  std::vector<float> floats;
  for (const int16_t sample : samples) floats.push_back(static_cast<float>(sample) * 0x1p-15f);
  return floats;
}

// The windows the worker cuts from the samples, also the fake engine's script.
std::vector<Window> windows_of(const std::vector<float>& samples) {
  WindowCutter cutter(0.0);
  std::vector<Window> windows = cutter.push(samples);
  if (std::optional<Window> last = cutter.finish()) windows.push_back(std::move(*last));
  return windows;
}

// The lines of the groups of windows first to last - 1, as the worker writes them.
std::string lines_of(const std::vector<Window>& windows, size_t first, size_t last) {
  std::string text;
  for (size_t group = first; group < last; group += kSchedule.windows_per_group) {
    std::vector<Word> words;
    const size_t end = std::min<size_t>(group + kSchedule.windows_per_group, last);
    for (size_t w = group; w < end; ++w) {
      const std::vector<Word> said = words_said(static_cast<int>(w), windows[w].start);
      words.insert(words.end(), said.begin(), said.end());
    }
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&buffer, &size);
    EXPECT_TRUE(write_transcript_line(window_end_seconds(windows[end - 1]), words, out));
    std::fclose(out);
    text.append(buffer, size);
    std::free(buffer);
  }
  return text;
}

constexpr const char* kReady = "{\"ready\":true}\n";

// An output that keeps what is written to it, one line to a write, and fails
// with a broken pipe from the write after the first good_lines on, each time
// once before_failing has returned.
class Output {
 public:
  explicit Output(
      size_t good_lines = std::numeric_limits<size_t>::max(),
      std::function<void()> before_failing = [] {})
      : good_lines_(good_lines), before_failing_(std::move(before_failing)) {
    file_ = ::fopencookie(this, "w",
                          {.read = nullptr, .write = &write, .seek = nullptr, .close = nullptr});
    // One line, one write: write_json_line flushes each.
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { std::fclose(file_); }

  FILE* file() const { return file_; }
  const std::string& text() const { return text_; }
  int failed_writes() const { return failed_writes_; }

 private:
  static ssize_t write(void* cookie, const char* data, size_t size) {
    auto* self = static_cast<Output*>(cookie);
    if (self->good_lines_ == 0) {
      self->before_failing_();
      ++self->failed_writes_;
      errno = EPIPE;
      return -1;
    }
    --self->good_lines_;
    self->text_.append(data, size);
    return static_cast<ssize_t>(size);
  }

  size_t good_lines_;
  std::function<void()> before_failing_;
  FILE* file_;
  std::string text_;
  int failed_writes_ = 0;
};

constexpr const char* kBrokenPipe = "Broken pipe (os error 32)";

std::string describe(const Status& status) { return status ? "success" : status.error().text(); }

// Whether fd is readable now.
bool readable(int fd) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, 0) == 1;
}

// Signals every eventfd this process holds: what wakes a loop that waits for
// a decoded group when no group is left to signal one.
void signal_every_eventfd() {
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) != "anon_inode:[eventfd]") continue;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written =
        ::write(std::stoi(entry.path().filename()), &one, sizeof one);
  }
}

constexpr std::string_view kHang =
    "the run waits for a decoded group, or for ffmpeg, that never comes";

// What wakes a run that hangs: unblock, then a signal to every eventfd.
std::function<void()> waking(std::function<void()> unblock = {}) {
  return [unblock = std::move(unblock)] {
    if (unblock) unblock();
    signal_every_eventfd();
  };
}

// Whether the run that makes `ended` ready ended within kCallDeadline.
bool ended_in_time(std::future<void> ended) {
  return ended_within(std::move(ended), kCallDeadline, waking(), kHang);
}

// run on a thread of its own, within kCallDeadline; nullopt when it took longer.
std::optional<Status> run_in_time(const std::function<Status()>& run,
                                  std::function<void()> unblock = {}) {
  return run_within<Status>(kCallDeadline, run, waking(std::move(unblock)), kHang);
}

// A run of the fake engine: every case checks that it was used cleanly, and
// ends within the watchdog's deadline.
class HandOffTest : public ::testing::Test {
 protected:
  void use(const std::vector<Window>& windows, Script script = {}) {
    script.windows = &windows;
    state_.script = std::move(script);
  }
  void SetUp() override { fake = &state_; }
  void TearDown() override {
    recognizer_.reset();
    fake = nullptr;
    expect_clean(state_);
  }

  const HangWatchdog watchdog_;  // first, so that it outlives the rest
  FakeState state_;
  std::optional<Recognizer> recognizer_{std::in_place, kFakeEngine, kRecognizer};
};

// Stands in for ffmpeg: hands the samples over in reads of chunk samples,
// then either a read fails or the samples end, and finish gives what the
// case says. Its descriptor is always readable.
class StandIn final : public SampleInput {
 public:
  struct Ending {
    std::optional<RunError> read_error = {};   // the read after the samples fails so
    InputEnd finished = InputEnd::complete();  // what finish returns
  };

  StandIn(const std::vector<float>& samples, Ending ending, size_t chunk = kChunkSamples)
      : samples_(samples), ending_(std::move(ending)), chunk_(chunk) {
    readable_.signal();
  }

  int samples_fd() const override { return readable_.get(); }

  Result<SampleChunk> read() override {
    if (at_ < samples_.size()) {
      const size_t size = std::min(chunk_, samples_.size() - at_);
      const std::span<const float> chunk = std::span(samples_).subspan(at_, size);
      at_ += size;
      return SampleChunk(chunk);
    }
    if (ending_.read_error) return fail(*ending_.read_error);
    return SampleChunk();
  }

  InputEnd finish(ReadingEnd end) override {
    ends_.push_back(end);
    return ending_.finished;
  }

  // How finish was called, in order.
  const std::vector<ReadingEnd>& ends() const { return ends_; }

 private:
  const EventFd readable_ = EventFd::create().value();
  const std::vector<float>& samples_;
  const Ending ending_;
  const size_t chunk_;
  size_t at_ = 0;
  std::vector<ReadingEnd> ends_;
};

Result<Transcription> transcription(const Recognizer& recognizer, FILE* out,
                                    DecodeSchedule schedule = kSchedule) {
  return Transcription::create(recognizer, schedule, 0.0, out);
}

const StandIn::Ending kFfmpegFailed{.finished = InputEnd::failed(RunError("ffmpeg failed: x"))};
const StandIn::Ending kWaitFailed{.finished = InputEnd::unsure(RunError::system(ECHILD))};
constexpr const char* kNoChild = "No child processes (os error 10)";

TEST_F(HandOffTest, HowReadingEndedDecidesTheLastLinesAndTheResult) {
  // Five windows cut while reading, the fifth still filling its group, and
  // the rest of a sixth that only the end of the samples makes a window.
  const std::vector<float> samples = as_floats(samples_of(6));
  const std::vector<Window> windows = windows_of(samples);
  ASSERT_EQ(windows.size(), 6u);
  use(windows);
  struct Case {
    const char* name;
    StandIn::Ending ending;
    size_t windows_written;
    std::string result;
    ReadingEnd end;
  };
  const Case cases[] = {
      {"the samples ended: every group, the last with the shorter window",
       {},
       6,
       "success",
       ReadingEnd::kEndOfStream},
      {"ffmpeg failed: the closed groups, then the failure; the group filling is dropped",
       {.finished = InputEnd::failed(RunError("ffmpeg failed: Invalid data"))},
       4,
       "ffmpeg failed: Invalid data",
       ReadingEnd::kEndOfStream},
      {"a read failed: the same, ffmpeg stopped",
       {.read_error = RunError::system(EIO)},
       4,
       "Input/output error (os error 5)",
       ReadingEnd::kStopped},
      {"waiting for ffmpeg failed: the closed groups, then that failure", kWaitFailed, 4, kNoChild,
       ReadingEnd::kEndOfStream},
      {"waiting for ffmpeg failed after a read failed: that failure",
       {.read_error = RunError::system(EIO),
        .finished = InputEnd::unsure(RunError::system(ECHILD))},
       4,
       kNoChild,
       ReadingEnd::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out;
    StandIn input(samples, c.ending);
    const std::optional<Status> result =
        run_in_time([&] { return transcription(*recognizer_, out.file()).value().run(input); });
    ASSERT_TRUE(result);
    EXPECT_EQ(describe(*result), c.result);
    EXPECT_EQ(out.text(), lines_of(windows, 0, c.windows_written));
    EXPECT_EQ(input.ends(), std::vector<ReadingEnd>{c.end});
  }
}

// Stands in for ffmpeg's pipe as the loop sees it: the samples' bytes,
// converted as the sample reader converts them, in reads of the sizes given,
// in turn, then the end. Its descriptor is always readable.
class ByteStandIn final : public SampleInput {
 public:
  ByteStandIn(const std::vector<int16_t>& samples, std::vector<size_t> read_bytes)
      : bytes_(reinterpret_cast<const std::byte*>(samples.data()),
               reinterpret_cast<const std::byte*>(samples.data() + samples.size())),
        read_bytes_(std::move(read_bytes)) {
    readable_.signal();
  }

  int samples_fd() const override { return readable_.get(); }

  Result<SampleChunk> read() override {
    if (at_ == bytes_.size()) return SampleChunk();
    const size_t size = std::min(read_bytes_[reads_++ % read_bytes_.size()], bytes_.size() - at_);
    converter_.convert(std::span(bytes_).subspan(at_, size), chunk_);
    at_ += size;
    return SampleChunk(chunk_);
  }

  InputEnd finish(ReadingEnd end) override {
    ends_.push_back(end);
    return InputEnd::complete();
  }

  const std::vector<ReadingEnd>& ends() const { return ends_; }

 private:
  const EventFd readable_ = EventFd::create().value();
  const std::vector<std::byte> bytes_;
  const std::vector<size_t> read_bytes_;
  size_t reads_ = 0;
  size_t at_ = 0;
  SampleConverter converter_;
  SampleBuffer chunk_;
  std::vector<ReadingEnd> ends_;
};

TEST_F(HandOffTest, ReadsOfAnySizeGiveTheSameLines) {
  const std::vector<int16_t> samples = samples_of(3);
  const std::vector<Window> windows = windows_of(as_floats(samples));
  use(windows);
  struct Case {
    const char* name;
    std::vector<size_t> read_bytes;
  };
  const Case cases[] = {
      {"full reads", {kSampleReadBytes}},
      {"one byte first, so every read begins with a carried byte", {1, kSampleReadBytes}},
      {"a read of no whole sample between full ones", {kSampleReadBytes, 1, kSampleReadBytes - 1}},
      {"odd sizes", {4093, 3, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out;
    ByteStandIn input(samples, c.read_bytes);
    const std::optional<Status> result =
        run_in_time([&] { return transcription(*recognizer_, out.file()).value().run(input); });
    ASSERT_TRUE(result);
    EXPECT_EQ(describe(*result), "success");
    EXPECT_EQ(out.text(), lines_of(windows, 0, windows.size()));
    EXPECT_EQ(input.ends(), std::vector<ReadingEnd>{ReadingEnd::kEndOfStream});
  }
}

// What a run did while the first window was held in the engine.
struct HeldRun {
  Status result;
  std::string text;    // written while the window was held
  size_t streams = 0;  // engine streams made meanwhile, one for each window handed over
  std::string all;     // written in all
  int failed_writes = 0;
  std::vector<ReadingEnd> ends;
};

// Runs on a thread of its own, as the only thread that uses the decoder,
// while the engine holds the first window: until `decoded` other windows are
// decoded and then for a while longer, which lets a run that does not wait
// for the oldest group show it. No wait can prove that nothing more would
// happen; this one gives ample time.
HeldRun run_held(const Recognizer& recognizer, const std::vector<float>& samples,
                 StandIn::Ending ending, int decoded, size_t good_lines) {
  HeldRun run;
  Output out(good_lines);
  StandIn input(samples, std::move(ending));
  {
    Result<Transcription> transcription =
        Transcription::create(recognizer, kSchedule, 0.0, out.file());
    Transcription& held = transcription.value();
    std::promise<void> ended;
    std::thread reader([&] {
      run.result = held.run(input);
      ended.set_value();
    });
    wait_for([decoded] { return fake->decoded_windows == decoded; }, "the other windows decoded");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.text = out.text();
    {
      const std::lock_guard lock(fake->mutex);
      run.streams = fake->streams.size();
    }
    release_held();
    ended_in_time(ended.get_future());
    reader.join();
  }
  run.all = out.text();
  run.failed_writes = out.failed_writes();
  run.ends = input.ends();
  return run;
}

// The first line's write fails; no other line is tried, and ffmpeg is stopped.
void expect_failed_write_ends_the_run(const HeldRun& run) {
  EXPECT_EQ(describe(run.result), kBrokenPipe);
  EXPECT_EQ(run.failed_writes, 1) << "a line written after a write failed";
  EXPECT_EQ(run.all, "");
  EXPECT_EQ(run.ends, std::vector<ReadingEnd>{ReadingEnd::kStopped});
}

TEST_F(HandOffTest, AFailedWriteWhileReadingEndsTheRunAtOnce) {
  // Reading waits with two groups closed; the second is not written.
  const std::vector<float> samples = as_floats(samples_of(6));
  const std::vector<Window> windows = windows_of(samples);
  use(windows, {.held = 0});
  expect_failed_write_ends_the_run(run_held(*recognizer_, samples, {}, 3, 0));
}

TEST_F(HandOffTest, AFailedWriteAfterFfmpegFailedWins) {
  // Only one group is closed while reading: its line is written at the end.
  const std::vector<float> samples = as_floats(samples_of(4));
  const std::vector<Window> windows = windows_of(samples);
  use(windows, {.held = 0});
  HeldRun run = run_held(*recognizer_, samples, kFfmpegFailed, 2, 0);
  // Reading had ended by then: ffmpeg is reaped, not killed.
  EXPECT_EQ(run.ends, std::vector<ReadingEnd>{ReadingEnd::kEndOfStream});
  run.ends = {ReadingEnd::kStopped};
  expect_failed_write_ends_the_run(run);
}

TEST_F(HandOffTest, AFailedWaitWinsOverAFailedWrite) {
  struct Case {
    const char* name;
    size_t windows;
    int decoded;  // windows decoded while the first is held
    ReadingEnd end;
  };
  const Case cases[] = {
      {"the write fails after reading ended: the one closed group's line, written at the end", 4, 2,
       ReadingEnd::kEndOfStream},
      {"the write fails while reading, two groups closed", 6, 3, ReadingEnd::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake of its own for each case, whose counts run_held waits on.
    FakeState state;
    fake = &state;
    const std::vector<float> samples = as_floats(samples_of(c.windows));
    const std::vector<Window> windows = windows_of(samples);
    state.script = Script{.windows = &windows, .held = 0};
    HeldRun run;
    {
      const Recognizer recognizer(kFakeEngine, kRecognizer);
      run = run_held(recognizer, samples, kWaitFailed, c.decoded, 0);
    }
    fake = &state_;
    expect_clean(state);
    EXPECT_EQ(describe(run.result), kNoChild);
    EXPECT_EQ(run.failed_writes, 1);
    EXPECT_EQ(run.ends, std::vector<ReadingEnd>{c.end});
  }
}

TEST_F(HandOffTest, LinesComeInGroupOrderWhenALaterGroupIsDoneFirst) {
  // The short last group is done while the first still decodes.
  const std::vector<float> samples = as_floats(samples_of(3));
  const std::vector<Window> windows = windows_of(samples);
  ASSERT_EQ(windows.size(), 3u);
  use(windows, {.held = 0});
  const HeldRun run = run_held(*recognizer_, samples, {}, 2, SIZE_MAX);
  EXPECT_EQ(run.text, "") << "a line before the first group's";
  EXPECT_EQ(describe(run.result), "success");
  EXPECT_EQ(run.all, lines_of(windows, 0, 3));
}

TEST_F(HandOffTest, ReadingHoldsAtMostTwoGroups) {
  const std::vector<float> samples = as_floats(samples_of(7));
  const std::vector<Window> windows = windows_of(samples);
  use(windows, {.held = 0});
  // The second thread decodes the second group meanwhile, and would decode
  // a third one's windows too if reading went on.
  const HeldRun run = run_held(*recognizer_, samples, {}, 3, SIZE_MAX);
  EXPECT_EQ(run.streams, 4u) << "windows of a third group were handed over";
  EXPECT_EQ(run.text, "");
  EXPECT_EQ(describe(run.result), "success");
  EXPECT_EQ(run.all, lines_of(windows, 0, windows.size()));
}

TEST_F(HandOffTest, NoQueuedWindowIsDecodedOnceAWriteFailed) {
  // One thread decodes windows 0 and 1, the first group, then holds window 2;
  // all come in one read, so window 3 is queued too when the first line is
  // written. The write fails only once window 2 is held: window 3 is then
  // queued and never begun.
  const std::vector<float> samples = as_floats(samples_of(6));
  const std::vector<Window> windows = windows_of(samples);
  use(windows, {.held = 2});
  Output out(0, [] { wait_for([] { return fake->held_begun; }, "window 2 begun"); });
  StandIn input(samples, {}, samples.size());
  Status result;
  {
    Result<Transcription> run = transcription(
        *recognizer_, out.file(), {.workers = 1, .windows_per_call = 1, .windows_per_group = 2});
    ASSERT_TRUE(run);
    result = run->run(input);
    // The run has failed: once window 2 is done, its thread takes no other.
    release_held();
    wait_for(
        [] {
          return fake->streams.size() > 3 ||
                 (fake->decoded_windows == 3 && fake->live_streams.empty());
        },
        "window 2 done");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::lock_guard lock(fake->mutex);
    EXPECT_EQ(fake->streams.size(), 3u) << "a window begun after the run failed";
  }
  EXPECT_EQ(describe(result), kBrokenPipe);
  // Also while the decoder goes.
  EXPECT_EQ(state_.calls, singles(3)) << "windows decoded after the run failed";
}

// The loop's wait takes a wake before it returns, so that one signalled
// while the loop writes lines wakes the next wait.
TEST(LoopWait, TakesAWakeBeforeTheLoopLooks) {
  const EventFd groups_done = EventFd::create().value();
  const Pipe samples = Pipe::create().value();
  const int samples_fd = samples.read_end.get();
  groups_done.signal();
  EXPECT_EQ(wait_for_samples_or_groups(samples_fd, groups_done).value(), Wake::kGroupsDone);
  EXPECT_FALSE(readable(groups_done.get())) << "the wake is left for after the loop looked";
  groups_done.signal();  // a group done while the loop writes the lines of those before
  EXPECT_EQ(wait_for_samples_or_groups(samples_fd, groups_done).value(), Wake::kGroupsDone);
  EXPECT_FALSE(readable(groups_done.get()));

  // Both at once: the decoded groups first, then the samples.
  ASSERT_EQ(::write(samples.write_end.get(), "ab", 2), 2);
  groups_done.signal();
  EXPECT_EQ(wait_for_samples_or_groups(samples_fd, groups_done).value(), Wake::kGroupsDone);
  EXPECT_EQ(wait_for_samples_or_groups(samples_fd, groups_done).value(), Wake::kSamples);
  EXPECT_EQ(wait_for_samples_or_groups(samples_fd, groups_done).value(), Wake::kSamples)
      << "not read yet";
}

// The whole run through transcribe_file, with ffmpeg stood in for by a script
// that writes the first samples (first.raw), then runs the case's lines,
// where REST names the rest of the samples (rest.raw) and OUT the output file.
class TranscribeFileTest : public HandOffTest {
 protected:
  void SetUp() override {
    HandOffTest::SetUp();
    // Three groups of two windows and a short last window; the first file
    // holds what cuts the first group's windows and a little of the next.
    std::vector<int16_t> all = samples_of(7);
    const size_t split = kWindowSamples + 480000 + 1000;
    write_raw(dir_.path() / "first.raw", {all.begin(), all.begin() + split});
    write_raw(dir_.path() / "rest.raw", {all.begin() + split, all.end()});
    windows_ = windows_of(as_floats(all));
    use(windows_);
  }

  static void write_raw(const fs::path& file, const std::vector<int16_t>& samples) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
  }

  // As transcribe, within kCallDeadline: when it takes longer, the stand-in's
  // process group is killed too, so that the run can end.
  std::optional<Status> transcribe_in_time(const std::string& lines, FILE* out) {
    return run_in_time([&] { return transcribe(lines, out); },
                       [this] {
                         if (stand_in_pid() > 0) ::kill(-stand_in_pid(), SIGKILL);
                       });
  }

  Status transcribe(const std::string& lines, FILE* out) {
    const fs::path script = dir_.path() / "ffmpeg";
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << pid_file().string() << "'\ncat '"
                          << (dir_.path() / "first.raw").string() << "'\nREST='"
                          << (dir_.path() / "rest.raw").string() << "'\nOUT='"
                          << out_file().string() << "'\n"
                          << lines << "\n";
    fs::permissions(script, fs::perms(0755));
    Options options;
    options.ffmpeg_program = script.string();
    options.audio_file = "input.wav";
    return transcribe_file(options, *recognizer_, kSchedule, out);
  }

  fs::path pid_file() const { return dir_.path() / "pid"; }
  fs::path out_file() const { return dir_.path() / "out.jsonl"; }
  pid_t stand_in_pid() const {
    pid_t pid = -1;
    std::ifstream(pid_file()) >> pid;
    return pid;
  }

  ScratchDir dir_;
  std::vector<Window> windows_;
};

TEST_F(TranscribeFileTest, AGroupsLineComesWhileNoSamplesArrive) {
  // The stand-in writes the rest only once the first line is out; it gives
  // up, failing the run, if no line comes.
  FILE* out = std::fopen(out_file().c_str(), "w");
  ASSERT_NE(out, nullptr);
  const std::optional<Status> result = transcribe_in_time(
      "for i in $(seq 400); do grep -q end \"$OUT\" && exec cat \"$REST\"; sleep 0.05; done\n"
      "echo 'no line came while ffmpeg waited' >&2; exit 3",
      out);
  std::fclose(out);
  ASSERT_TRUE(result);
  EXPECT_EQ(describe(*result), "success");
  std::ifstream in(out_file());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, kReady + lines_of(windows_, 0, windows_.size()));
}

TEST_F(TranscribeFileTest, AFailedWriteKillsFfmpegAtOnce) {
  const sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
  std::promise<void> failed;
  // The stand-in would sleep for good: only its kill ends the run.
  Output out(1, [&failed] { failed.set_value(); });
  Status result;
  std::thread runner([&] { result = transcribe("exec sleep 1000", out.file()); });
  ASSERT_EQ(failed.get_future().wait_for(kCallDeadline), std::future_status::ready);
  const pid_t pid = stand_in_pid();
  const bool gone = pid > 0 && process_gone_within(pid, std::chrono::seconds(1));
  EXPECT_TRUE(gone) << "ffmpeg still there 1 s after a line could not be written";
  if (!gone && pid > 0) ::kill(-pid, SIGKILL);
  runner.join();
  EXPECT_EQ(describe(result), kBrokenPipe);
  EXPECT_EQ(out.text(), kReady);
  ::signal(SIGPIPE, old);
}

TEST_F(TranscribeFileTest, WhichErrorWins) {
  // Ignored as the program ignores it, so that a broken pipe is an error.
  const sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    const char* lines;
    size_t good_lines;
    size_t windows_written;
    std::string result;
  };
  const Case cases[] = {
      {"the samples end: every line", "cat \"$REST\"", SIZE_MAX, 7, "success"},
      {"ffmpeg fails after the first group: its line, then the failure",
       "echo 'Invalid data found' >&2; exit 1", SIZE_MAX, 2, "ffmpeg failed: Invalid data found"},
      {"a failed write wins over ffmpeg's failure", "echo 'Invalid data found' >&2; exit 1", 1, 0,
       kBrokenPipe},
      {"a failed write while ffmpeg still writes", "exec sleep 1000", 1, 0, kBrokenPipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file());
    Output out(c.good_lines);
    const std::optional<Status> result = transcribe_in_time(c.lines, out.file());
    ASSERT_TRUE(result);
    EXPECT_EQ(describe(*result), c.result);
    EXPECT_EQ(out.text(), kReady + lines_of(windows_, 0, c.windows_written));
    const pid_t pid = stand_in_pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(process_exists(pid)) << "ffmpeg outlived the run";
  }
  ::signal(SIGPIPE, old);
}

}  // namespace
