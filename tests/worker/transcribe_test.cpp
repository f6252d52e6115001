// The hand-off from cutting to transcript lines, on the fake engine: which
// lines come out, in which order and when, how many groups reading holds, and
// which error wins. ffmpeg is stood in for by shell scripts that write raw
// samples the test made.
#include "transcribe.h"

#include <gtest/gtest.h>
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
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine.h"
#include "output_lines.h"
#include "process/event_fd.h"
#include "support/process_exists.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace fake_engine;

// Two threads, groups of two windows, so that a group decodes while the next
// one fills.
constexpr DecodeSchedule kSchedule{.threads = 2, .windows_per_call = 1, .windows_per_group = 2};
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
// with a broken pipe from the write after the first good_lines on.
class Output {
 public:
  explicit Output(size_t good_lines = std::numeric_limits<size_t>::max())
      : good_lines_(good_lines) {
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
      ++self->failed_writes_;
      errno = EPIPE;
      return -1;
    }
    --self->good_lines_;
    self->text_.append(data, size);
    return static_cast<ssize_t>(size);
  }

  size_t good_lines_;
  FILE* file_;
  std::string text_;
  int failed_writes_ = 0;
};

constexpr const char* kBrokenPipe = "Broken pipe (os error 32)";

std::string describe(const Status& status) { return status ? "success" : status.error().text(); }

// A run of the fake engine: every case checks that it was used cleanly.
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

  FakeState state_;
  std::optional<Recognizer> recognizer_{std::in_place, kFakeEngine, kRecognizer};
};

UniqueFd event_fd() { return std::move(create_event_fd().value()); }

// Hands the samples over in full reads, then ends the stream as streamed
// says; the result is what finish returns.
Status hand_over(PendingWindows& pending, const std::vector<float>& samples, Status streamed) {
  for (size_t at = 0; at < samples.size(); at += kChunkSamples) {
    const size_t size = std::min(kChunkSamples, samples.size() - at);
    if (Status consumed = pending.consume(std::span(samples).subspan(at, size)); !consumed) {
      return pending.finish(std::move(consumed));
    }
  }
  return pending.finish(std::move(streamed));
}

TEST_F(HandOffTest, HowReadingEndedDecidesTheLastLinesAndTheResult) {
  // Five windows cut while reading, the fifth still filling its group, and
  // the rest of a sixth that only the end of the samples makes a window.
  const std::vector<float> samples = as_floats(samples_of(6));
  const std::vector<Window> windows = windows_of(samples);
  ASSERT_EQ(windows.size(), 6u);
  use(windows);
  struct Case {
    const char* name;
    Status streamed;
    size_t windows_written;
    std::string result;
  };
  const Case cases[] = {
      {"the samples ended: every group, the last with the shorter window", {}, 6, "success"},
      {"ffmpeg failed: the closed groups, then the failure; the group filling is dropped",
       fail(RunError("ffmpeg failed: Invalid data")), 4, "ffmpeg failed: Invalid data"},
      {"a read failed: the same", fail(RunError::system(EIO)), 4,
       "Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out;
    Status result;
    {
      GroupDecoder decoder(*recognizer_, kSchedule, event_fd());
      PendingWindows pending(decoder, 0.0, out.file());
      result = hand_over(pending, samples, c.streamed);
    }
    EXPECT_EQ(describe(result), c.result);
    EXPECT_EQ(out.text(), lines_of(windows, 0, c.windows_written));
  }
}

// What a hand-over did while the first window was held in the engine.
struct HeldRun {
  Status result;
  std::string text;    // written while the window was held
  size_t streams = 0;  // engine streams made meanwhile, one for each window handed over
  std::string all;     // written in all
  int failed_writes = 0;
};

// Hands the samples over on a thread of their own, as the only thread that
// uses the decoder, while the engine holds the first window: until `decoded`
// other windows are decoded and then for a while longer, which lets a
// hand-over that does not wait for the oldest group show it. No wait can
// prove that nothing more would happen; this one gives ample time.
HeldRun hand_over_held(const Recognizer& recognizer, const std::vector<float>& samples,
                       Status streamed, int decoded, size_t good_lines) {
  HeldRun run;
  Output out(good_lines);
  {
    GroupDecoder decoder(recognizer, kSchedule, event_fd());
    PendingWindows pending(decoder, 0.0, out.file());
    std::thread reader([&] { run.result = hand_over(pending, samples, std::move(streamed)); });
    wait_for([decoded] { return fake->decoded_windows == decoded; }, "the other windows decoded");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.text = out.text();
    {
      const std::lock_guard lock(fake->mutex);
      run.streams = fake->streams.size();
    }
    release_held();
    reader.join();
  }
  run.all = out.text();
  run.failed_writes = out.failed_writes();
  return run;
}

// The first line's write fails; no other line is tried.
void expect_failed_write_ends_the_run(const HeldRun& run) {
  EXPECT_EQ(describe(run.result), kBrokenPipe);
  EXPECT_EQ(run.failed_writes, 1) << "a line written after a write failed";
  EXPECT_EQ(run.all, "");
}

TEST_F(HandOffTest, AFailedWriteWhileReadingEndsTheRunAtOnce) {
  // Reading waits with two groups closed; the second is not written.
  const std::vector<float> samples = as_floats(samples_of(6));
  const std::vector<Window> windows = windows_of(samples);
  use(windows, {.held = 0});
  expect_failed_write_ends_the_run(hand_over_held(*recognizer_, samples, {}, 3, 0));
}

TEST_F(HandOffTest, AFailedWriteAfterFfmpegFailedWins) {
  // Only one group is closed while reading: its line is written at the end.
  const std::vector<float> samples = as_floats(samples_of(4));
  const std::vector<Window> windows = windows_of(samples);
  use(windows, {.held = 0});
  expect_failed_write_ends_the_run(
      hand_over_held(*recognizer_, samples, fail(RunError("ffmpeg failed: x")), 2, 0));
}

TEST_F(HandOffTest, LinesComeInGroupOrderWhenALaterGroupIsDoneFirst) {
  // The short last group is done while the first still decodes.
  const std::vector<float> samples = as_floats(samples_of(3));
  const std::vector<Window> windows = windows_of(samples);
  ASSERT_EQ(windows.size(), 3u);
  use(windows, {.held = 0});
  const HeldRun run = hand_over_held(*recognizer_, samples, {}, 2, SIZE_MAX);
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
  const HeldRun run = hand_over_held(*recognizer_, samples, {}, 3, SIZE_MAX);
  EXPECT_EQ(run.streams, 4u) << "windows of a third group were handed over";
  EXPECT_EQ(run.text, "");
  EXPECT_EQ(describe(run.result), "success");
  EXPECT_EQ(run.all, lines_of(windows, 0, windows.size()));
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
  const Status result = transcribe(
      "for i in $(seq 400); do grep -q end \"$OUT\" && exec cat \"$REST\"; sleep 0.05; done\n"
      "echo 'no line came while ffmpeg waited' >&2; exit 3",
      out);
  std::fclose(out);
  EXPECT_EQ(describe(result), "success");
  std::ifstream in(out_file());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, kReady + lines_of(windows_, 0, windows_.size()));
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
      // The stand-in would sleep for good: only its kill ends the run.
      {"a failed write ends ffmpeg at once", "exec sleep 1000", 1, 0, kBrokenPipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out(c.good_lines);
    const Status result = transcribe(c.lines, out.file());
    EXPECT_EQ(describe(result), c.result);
    EXPECT_EQ(out.text(), kReady + lines_of(windows_, 0, c.windows_written));
    const pid_t pid = stand_in_pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(process_exists(pid)) << "ffmpeg outlived the run";
  }
  ::signal(SIGPIPE, old);
}

}  // namespace
