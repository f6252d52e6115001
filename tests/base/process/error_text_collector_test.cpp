#include "process/error_text_collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A collector that never sees the end would keep join waiting for ever: the
// test gives up on it after this and fails.
constexpr auto kJoinDeadline = std::chrono::seconds(5);

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string marker(size_t left_out) {
  return "\n[... " + std::to_string(left_out) + " bytes left out ...]\n";
}

// Text made of whole code points, with the offset at which each one ends,
// so that a test knows every place where a cut may fall.
struct Pieces {
  std::string bytes;
  std::vector<size_t> ends;

  void add(std::string_view piece, size_t times = 1) {
    for (size_t i = 0; i < times; ++i) {
      bytes.append(piece);
      ends.push_back(bytes.size());
    }
  }
};

// What a stream of whole code points longer than the bound must give: its
// start up to the last boundary within the head, its end from the first
// boundary within the tail, and between them how many bytes are not shown.
std::string expected_cut(const Pieces& p) {
  size_t head_end = 0;
  size_t tail_start = p.bytes.size();
  for (const size_t end : p.ends) {
    if (end <= kErrorTextHeadBytes) head_end = end;
    if (end >= p.bytes.size() - kErrorTextTailBytes && end < tail_start) tail_start = end;
  }
  return p.bytes.substr(0, head_end) + marker(tail_start - head_end) + p.bytes.substr(tail_start);
}

std::string kept(std::string_view bytes, size_t piece_bytes) {
  BoundedErrorText text;
  for (size_t i = 0; i < bytes.size(); i += piece_bytes) text.append(bytes.substr(i, piece_bytes));
  return text.text();
}

TEST(BoundedErrorText, KeepsATextUpToTheBoundWhole) {
  const std::string line = "[mp3 @ 0x55] Invalid frame: \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\n";
  std::string at_bound;
  while (at_bound.size() + line.size() <= kErrorTextBytes) at_bound += line;
  at_bound.append(kErrorTextBytes - at_bound.size(), 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"nothing", "", ""},
      {"one line", line, line},
      {"invalid bytes repaired", "bad \xFF\xC3 end",
       "bad " + std::string(kReplacement) + std::string(kReplacement) + " end"},
      {"exactly the bound", at_bound, at_bound},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
      EXPECT_EQ(kept(c.bytes, piece), c.text) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(BoundedErrorText, KeepsTheStartAndTheEndOfALongerText) {
  struct Case {
    const char* name;
    size_t bytes;
  };
  const Case cases[] = {
      {"one byte over", kErrorTextBytes + 1},
      {"twice the bound and a bit", 2 * kErrorTextBytes + 17},
      {"a megabyte", size_t{1} << 20},
  };
  for (const Case& c : cases) {
    std::string bytes;
    for (size_t i = 0; bytes.size() < c.bytes; ++i) bytes += "line " + std::to_string(i) + "\n";
    bytes.resize(c.bytes);
    const std::string expected = bytes.substr(0, kErrorTextHeadBytes) +
                                 marker(c.bytes - kErrorTextBytes) +
                                 bytes.substr(c.bytes - kErrorTextTailBytes);
    for (const size_t piece : {size_t{1}, size_t{4096}, size_t{65537}}) {
      EXPECT_EQ(kept(bytes, piece), expected) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(BoundedErrorText, NeverSplitsAValidSequenceAtACut) {
  // Every sequence length, each placed across the head's cut and across the
  // tail's at every offset: no U+FFFD may appear, the sequence goes whole.
  const std::string_view sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB5"};
  const size_t total = 3 * kErrorTextBytes;
  for (const std::string_view sequence : sequences) {
    for (size_t offset = 1; offset < sequence.size(); ++offset) {
      for (const size_t cut : {kErrorTextHeadBytes, total - kErrorTextTailBytes}) {
        Pieces p;
        p.add("a", cut - offset);
        p.add(sequence);
        p.add("b", total - p.bytes.size());
        const std::string text = kept(p.bytes, 4096);
        EXPECT_EQ(text, expected_cut(p)) << sequence.size() << "-byte sequence, " << offset
                                         << " bytes before the cut at " << cut;
        EXPECT_EQ(text.find(kReplacement), std::string::npos);
      }
    }
  }
}

TEST(BoundedErrorText, RepairsInvalidBytesInWhatItKeeps) {
  std::string bytes = "start \xFF";
  bytes.append(2 * kErrorTextBytes, 'm');
  bytes += "\xFE end";
  const std::string text = kept(bytes, 4096);
  EXPECT_TRUE(text.starts_with("start " + std::string(kReplacement) + "mmm")) << text.substr(0, 20);
  EXPECT_TRUE(text.ends_with("mmm" + std::string(kReplacement) + " end"));
  EXPECT_NE(text.find(marker(bytes.size() - kErrorTextBytes)), std::string::npos);
}

// Joins the collector on a thread of its own; none when it has not ended
// by the deadline.
std::optional<std::string> join_within_deadline(ErrorTextCollector collector) {
  auto promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> text = promise->get_future();
  std::thread([collector = std::move(collector), promise]() mutable {
    promise->set_value(collector.join());
  }).detach();
  if (text.wait_for(kJoinDeadline) != std::future_status::ready) return std::nullopt;
  return text.get();
}

TEST(ErrorTextCollector, EndsAtTheEndOfTheStreamWithTheBoundedText) {
  std::string long_text;
  for (size_t i = 0; long_text.size() < 4 * kErrorTextBytes; ++i) {
    long_text += "frame " + std::to_string(i) + " damaged\n";
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"nothing written", ""},
      {"a message", "Invalid data found when processing input\n"},
      {"more than the bound", long_text},
  };
  for (const Case& c : cases) {
    Result<Pipe> pipe = Pipe::create();
    ASSERT_TRUE(pipe) << pipe.error().text();
    ErrorTextCollector collector(std::move(pipe->read_end));
    // Written from here while the collector reads, then closed: the reads
    // of 0 bytes that follow are the end, whatever came before.
    std::string_view rest = c.bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(pipe->write_end.get(), rest.data(), std::min(rest.size(), 7000ul));
      ASSERT_GT(n, 0) << c.name;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    pipe->write_end.reset();
    const std::optional<std::string> text = join_within_deadline(std::move(collector));
    ASSERT_TRUE(text) << c.name << ": the collector did not end by the deadline";
    EXPECT_EQ(*text, kept(c.bytes, c.bytes.size() + 1)) << c.name;
  }
}

}  // namespace
