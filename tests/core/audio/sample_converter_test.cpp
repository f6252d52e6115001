/*
 * Feeds raw byte reads to a converter and checks the floats that come out: little-endian signed
 * 16-bit samples scaled by 2^-15. One converter serves a whole stream, because it holds the odd
 * byte left by one read until the next, while the chunk passed in is replaced on each call. Cases
 * cover hand-worked reads, reuse of the chunk's storage, and all 65536 values across a split.
 */
#include "audio/sample_converter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<float>;

struct Case {
  const char* name;
  std::vector<Bytes> reads;
  std::vector<Samples> chunks;  // one per read
};

// One 16-bit step: 0x7FFF gives 32767 * kStep = 0.999969482421875f. These products are exact in
// float, so plain equality is enough.
constexpr float kStep = 0x1p-15f;

TEST(SampleConverter, ConvertsEachReadWithTheCarriedByte) {
  const Case cases[] = {
      {"extremes and signs",
       {{0xFF, 0x7F, 0x00, 0x80, 0x01, 0x00, 0xFF, 0xFF}},
       {{0.999969482421875f, -1.0f, 0.000030517578125f, -0.000030517578125f}}},
      {"odd read joins its last byte as low byte with the next read's first",
       {{0x01, 0x00, 0xFF}, {0x7F, 0x02, 0x00}},
       {{kStep}, {0.999969482421875f, 2 * kStep}}},
      {"single byte after a carry completes one sample and leaves none",
       {{0x00, 0x00, 0x00}, {0x80}, {0xFF, 0x7F}},
       {{0.0f}, {-1.0f}, {0.999969482421875f}}},
      {"single byte without a carry gives an empty chunk", {{0x03}, {0x00}}, {{}, {3 * kStep}}},
      {"carry completed and a new one taken in the same read",
       {{0x01}, {0x00, 0x02, 0x00, 0x03}, {0x00}},
       {{}, {kStep, 2 * kStep}, {3 * kStep}}},
  };
  for (const Case& c : cases) {
    SampleConverter converter;
    SampleBuffer chunk;
    std::vector<Samples> chunks;
    for (const Bytes& read : c.reads) {
      converter.convert(std::as_bytes(std::span(read)), chunk);
      chunks.push_back(chunk);
    }
    EXPECT_EQ(chunks, c.chunks) << c.name;
  }
}

TEST(SampleConverter, FullReadStaysWithinTheReservedChunk) {
  const Bytes read(65536, 0x40);
  SampleConverter converter;
  SampleBuffer chunk;
  // A carried byte and 65536 new ones make 32768 samples with one byte over, which fits without
  // the chunk being reallocated.
  chunk.reserve(read.size() / 2 + 1);
  const float* const storage = chunk.data();
  for (const Bytes& bytes : {Bytes{0x00}, read, read}) {
    converter.convert(std::as_bytes(std::span(bytes)), chunk);
  }
  EXPECT_EQ(chunk.data(), storage);
  ASSERT_EQ(chunk.size(), 32768u);
  // The carried 0x40 joined with 0x40 shows the second full read; the first began with the carried
  // 0x00 and gave 0x4000.
  EXPECT_EQ(chunk.front(), 0x4040 * kStep);
}

TEST(SampleConverter, ConvertsEveryValueWhereverAReadSplitsTheStream) {
  Bytes stream;
  Samples expected;
  for (uint32_t v = 0; v <= 0xFFFF; ++v) {
    stream.push_back(static_cast<uint8_t>(v & 0xFF));
    stream.push_back(static_cast<uint8_t>(v >> 8));
    expected.push_back(static_cast<float>(static_cast<int16_t>(v)) * kStep);
  }
  // Odd splits leave a carry, which shifts the rest of the next read by a byte.
  for (const size_t split : {size_t{0}, size_t{1}, size_t{17}, stream.size() / 2 + 1}) {
    SampleConverter converter;
    SampleBuffer chunk;
    Samples samples;
    for (const auto part : {std::span(stream).first(split), std::span(stream).subspan(split)}) {
      converter.convert(std::as_bytes(part), chunk);
      samples.insert(samples.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(samples, expected) << "split at " << split;
  }
}

}  // namespace
