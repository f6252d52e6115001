// Runs the real ffmpeg on a WAV file written here, whose samples are known.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

#include "support/hang_watchdog.h"
#include "support/scratch_dir.h"
#include "support/stream_audio.h"

namespace {

const std::string kFfmpeg = "/usr/bin/ffmpeg";
constexpr uint32_t kRate = 16000;

void put_le(std::ofstream& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// 16-bit mono PCM at 16 kHz: ffmpeg passes it through without resampling.
void write_wav(const std::filesystem::path& file, const std::vector<int16_t>& samples) {
  std::ofstream out(file, std::ios::binary);
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put_le(out, 36 + data_bytes, 4);
  out.write("WAVEfmt ", 8);
  put_le(out, 16, 4);         // format chunk size
  put_le(out, 1, 2);          // PCM
  put_le(out, 1, 2);          // channels
  put_le(out, kRate, 4);      // sample rate
  put_le(out, kRate * 2, 4);  // byte rate
  put_le(out, 2, 2);          // block align
  put_le(out, 16, 2);         // bits per sample
  out.write("data", 4);
  put_le(out, data_bytes, 4);
  for (int16_t s : samples) put_le(out, static_cast<uint16_t>(s), 2);
}

// Every value from -32768 to 32767 once, in a scrambled order, then silence.
std::vector<int16_t> known_samples() {
  std::vector<int16_t> samples;
  for (uint32_t i = 0; i < 65536; ++i) {
    samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(i * 40503u)));
  }
  samples.resize(samples.size() + kRate / 2, 0);
  return samples;
}

class FfmpegInputRealFfmpegTest : public ::testing::Test {
 protected:
  // Ends a hung test; no test depends on how long anything takes.
  const HangWatchdog watchdog_;

  Status run(const std::string& input, double start_seconds, std::vector<float>& samples) {
    return stream_audio(kFfmpeg, input, start_seconds, [&](std::span<const float> chunk) {
      samples.insert(samples.end(), chunk.begin(), chunk.end());
      return Status{};
    });
  }

  ScratchDir scratch_;
};

TEST_F(FfmpegInputRealFfmpegTest, DecodesTheExactSamples) {
  const std::vector<int16_t> samples = known_samples();
  const std::filesystem::path wav = scratch_.path() / "known.wav";
  write_wav(wav, samples);
  struct Case {
    const char* name;
    double start_seconds;
    size_t first;  // index of the first sample expected
  };
  const Case cases[] = {{"from the beginning", 0.0, 0}, {"from 1.5 s", 1.5, 24000}};
  for (const Case& c : cases) {
    std::vector<float> expected;
    for (size_t i = c.first; i < samples.size(); ++i) expected.push_back(samples[i] * 0x1p-15f);
    std::vector<float> decoded;
    const Status status = run(wav.string(), c.start_seconds, decoded);
    ASSERT_TRUE(status) << c.name << ": " << status.error().text();
    ASSERT_EQ(decoded.size(), expected.size()) << c.name;
    EXPECT_TRUE(decoded == expected) << c.name;
  }
}

TEST_F(FfmpegInputRealFfmpegTest, MissingInputFailsWithFfmpegsMessage) {
  std::vector<float> decoded;
  const Status status = run((scratch_.path() / "absent.wav").string(), 0.0, decoded);
  ASSERT_FALSE(status);
  const std::string text = status.error().text();
  EXPECT_TRUE(text.starts_with("ffmpeg failed: ")) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with("\n")) << text;
  EXPECT_TRUE(decoded.empty());
}

}  // namespace
