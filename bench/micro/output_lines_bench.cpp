// Forming and writing a transcript line of 200 words.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "asr/word.h"
#include "json.h"
#include "output_lines.h"

namespace {

constexpr int kWords = 200;

// Times like the engine's: 40 ms steps widened from float, offset by a window start.
std::vector<Word> sample_words() {
  const char* texts[] = {"hello", "world",      "\u043c\u0438\u0440", "\u65e5\u672c\u8a9e",
                         "say",   "\"quoted\"", "back\\slash",        "there",
                         "end."};
  std::vector<Word> words;
  for (int i = 0; i < kWords; ++i) {
    const double start = 1234.01 + static_cast<double>(static_cast<float>(0.04 * i * 3));
    words.push_back(Word{texts[i % 9], start, start + static_cast<double>(0.12f)});
  }
  return words;
}

void BM_WriteTranscriptLine(benchmark::State& state) {
  const std::vector<Word> words = sample_words();
  FILE* null = std::fopen("/dev/null", "w");
  if (null == nullptr) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  for (auto _ : state) {
    if (!write_transcript_line(1264.0, words, null)) state.SkipWithError("write failed");
  }
  std::fclose(null);
  state.SetItemsProcessed(state.iterations() * kWords);  // words
}
BENCHMARK(BM_WriteTranscriptLine);

// The same bytes from the same number and string writers, without building
// the value tree: what the line costs at the least.
void BM_AppendTranscriptText(benchmark::State& state) {
  const std::vector<Word> words = sample_words();
  std::string line;
  for (auto _ : state) {
    line.clear();
    line += "{\"end\":";
    append_json_number(line, 1264.0);
    line += ",\"words\":[";
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) line += ',';
      line += "{\"end\":";
      append_json_number(line, words[i].end);
      line += ",\"start\":";
      append_json_number(line, words[i].start);
      line += ",\"text\":";
      append_json_string(line, words[i].text);
      line += '}';
    }
    line += "]}\n";
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_AppendTranscriptText);

}  // namespace
