// The reader on a real pipe: what each read gives, where the stream ends,
// and an interrupted read.
#include "audio/sample_reader.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "process/descriptors.h"
#include "support/hang_watchdog.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<float>;

constexpr float kStep = 0x1p-15f;

void write_all(int fd, const Bytes& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Each write is read by one read, then the write end is closed and read once more.
TEST(SampleReader, GivesEachReadsSamplesAndTheEndOnlyAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<Bytes> writes;
    std::vector<Samples> chunks;  // one per write
  };
  const Case cases[] = {
      {"whole samples", {{0x01, 0x00, 0xFF, 0x7F}}, {{kStep, 0.999969482421875f}}},
      {"an odd byte carried into the next read",
       {{0x01, 0x00, 0x00}, {0x80, 0x02, 0x00}},
       {{kStep}, {-1.0f, 2 * kStep}}},
      {"one byte without a carry: an empty chunk, not the end",
       {{0x03}, {0x00}},
       {{}, {3 * kStep}}},
      {"nothing at all: the end at once", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe = Pipe::create().value();
    SampleReader reader;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      write_all(pipe.write_end.get(), c.writes[i]);
      const Result<SampleChunk> chunk = reader.read(pipe.read_end.get());
      ASSERT_TRUE(chunk.has_value()) << chunk.error().text();
      ASSERT_TRUE(chunk->has_value()) << "the end after write " << i;
      EXPECT_EQ(Samples((*chunk)->begin(), (*chunk)->end()), c.chunks[i]) << "write " << i;
    }
    pipe.write_end.reset();
    const Result<SampleChunk> end = reader.read(pipe.read_end.get());
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value()) << "samples after the writer closed";
  }
}

TEST(SampleReader, AFullReadFitsTheChunkWithoutGrowingIt) {
  Pipe pipe = Pipe::create().value();
  SampleReader reader;
  // Odd first, so the second read completes the carried sample too.
  const Bytes odd(kSampleReadBytes - 1, 0x11);
  const Bytes full(kSampleReadBytes, 0x22);
  std::thread writer([&] {
    write_all(pipe.write_end.get(), odd);
    write_all(pipe.write_end.get(), full);
    pipe.write_end.reset();
  });
  std::vector<size_t> sizes;
  const float* storage = nullptr;
  bool one_storage = true;
  for (;;) {
    const Result<SampleChunk> chunk = reader.read(pipe.read_end.get());
    ASSERT_TRUE(chunk.has_value());
    if (!*chunk) break;
    if (storage != nullptr && (*chunk)->data() != storage) one_storage = false;
    storage = (*chunk)->data();
    sizes.push_back((*chunk)->size());
  }
  writer.join();
  size_t total = 0;
  for (const size_t size : sizes) {
    EXPECT_LE(size, kMaxChunkSamples);
    total += size;
  }
  EXPECT_EQ(total, (odd.size() + full.size()) / 2);
  EXPECT_TRUE(one_storage) << "the chunk's storage moved between reads";
}

TEST(SampleReader, AFailedReadIsTheSystemError) {
  SampleReader reader;
  Pipe pipe = Pipe::create().value();
  const Result<SampleChunk> chunk = reader.read(pipe.write_end.get());
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().text(), "Bad file descriptor (os error 9)");
}

std::atomic<int> interruptions = 0;
void count_interruption(int) { ++interruptions; }

// A handler installed without SA_RESTART makes the kernel fail a blocked
// read with EINTR; the reader reads again and gets the samples.
TEST(SampleReader, ReadsAgainWhenASignalInterruptsIt) {
  const HangWatchdog watchdog;
  struct sigaction action = {};
  action.sa_handler = count_interruption;
  struct sigaction old = {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  Pipe pipe = Pipe::create().value();
  const pthread_t reading = ::pthread_self();
  std::thread interrupter([&] {
    // A few signals, so that some come while the read blocks, then the samples.
    while (interruptions < 3) {
      ::pthread_kill(reading, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    write_all(pipe.write_end.get(), {0x05, 0x00});
  });
  SampleReader reader;
  const Result<SampleChunk> chunk = reader.read(pipe.read_end.get());
  interrupter.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(chunk.has_value()) << chunk.error().text();
  ASSERT_TRUE(chunk->has_value());
  EXPECT_EQ(Samples((*chunk)->begin(), (*chunk)->end()), Samples{5 * kStep});
}

}  // namespace
