// The JSON line writer on arbitrary texts and doubles: each line is one line,
// parses back with the JSON library to the same texts and the same doubles
// (non-finite ones as null), numbers always read as decimals, and the keys of
// every object come out in ascending byte order, each once.
//
// Input: an end time (8 bytes), then words while bytes remain: a text (a
// length byte and that many bytes) and its start and end (8 bytes each).
// Texts pass through the same lossy UTF-8 copy as the engine's tokens.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "asr/word.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "json.h"
#include "output_lines.h"
#include "text/utf8.h"

namespace {

using Json = nlohmann::json;

constexpr size_t kMaxWords = 64;

// The line written to a memory stream, through the program's own writer.
template <class Write>
std::string written_line(Write write) {
  char* buffer = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&buffer, &length);
  fuzz_check(stream != nullptr, "a memory stream opens");
  const Status status = write(stream);
  std::fclose(stream);
  std::string line(buffer, length);
  std::free(buffer);
  fuzz_check(status.has_value(), "the line is written", status ? "" : status.error().text());
  return line;
}

// Also checks, in the text's order, that each object's keys ascend by their
// bytes (std::string orders so, a prefix first), which makes each key unique.
Json parse_line(const std::string& line) {
  fuzz_check(line.ends_with('\n') && line.find('\n') == line.size() - 1,
             "exactly one line feed, at the end", line);
  std::vector<std::optional<std::string>> last_keys;  // one per open object
  Json parsed = Json::parse(
      line,
      [&](int, Json::parse_event_t event, Json& value) {
        if (event == Json::parse_event_t::object_start) last_keys.emplace_back();
        if (event == Json::parse_event_t::object_end) last_keys.pop_back();
        if (event == Json::parse_event_t::key) {
          const std::string key = value.get<std::string>();
          fuzz_check(!last_keys.back() || *last_keys.back() < key, "keys ascend by their bytes",
                     line);
          last_keys.back() = key;
        }
        return true;
      },
      /*allow_exceptions=*/false);
  fuzz_check(!parsed.is_discarded(), "the line is JSON", line);
  return parsed;
}

void check_number(const Json& value, double expected, const std::string& line) {
  if (!std::isfinite(expected)) {
    fuzz_check(value.is_null(), "a non-finite number is null", line);
    return;
  }
  fuzz_check(value.is_number_float(), "a number reads as a decimal", line);
  fuzz_check(std::bit_cast<uint64_t>(value.get<double>()) == std::bit_cast<uint64_t>(expected),
             "a number reads back to the same double", line);
}

void check_transcript_line(double end, const std::vector<Word>& words) {
  const std::string line =
      written_line([&](FILE* stream) { return write_transcript_line(end, words, stream); });
  const Json parsed = parse_line(line);
  fuzz_check(parsed.is_object() && parsed.size() == 2 && parsed.contains("end") &&
                 parsed.contains("words") && parsed["words"].is_array(),
             "a transcript line holds end and words", line);
  check_number(parsed["end"], end, line);
  const Json& list = parsed["words"];
  fuzz_check(list.size() == words.size(), "every word is written", line);
  for (size_t i = 0; i < words.size(); ++i) {
    const Json& word = list[i];
    fuzz_check(word.is_object() && word.size() == 3 && word.contains("end") &&
                   word.contains("start") && word.contains("text") && word["text"].is_string(),
               "a word holds end, start and text", line);
    fuzz_check(word["text"].get<std::string>() == words[i].text, "a word's text", line);
    check_number(word["start"], words[i].start, line);
    check_number(word["end"], words[i].end, line);
  }
}

// The same texts as keys of one object, each set to its start (the last
// setting of a key wins).
void check_object_line(const std::vector<Word>& words) {
  JsonValue object = JsonValue::object();
  std::map<std::string, double> expected;
  for (const Word& word : words) {
    object.set(word.text, word.start);
    expected[word.text] = word.start;
  }
  const std::string line =
      written_line([&](FILE* stream) { return write_json_line(object, stream); });
  const Json parsed = parse_line(line);
  fuzz_check(parsed.is_object() && parsed.size() == expected.size(), "each key once", line);
  for (const auto& [key, start] : expected) {
    fuzz_check(parsed.contains(key), "every key is written", line);
    check_number(parsed[key], start, line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const auto end = input.raw<double>();
  std::vector<Word> words;
  while (!input.empty() && words.size() < kMaxWords) {
    Word word;
    word.text = lossy_utf8(input.text());
    word.start = input.raw<double>();
    word.end = input.raw<double>();
    words.push_back(std::move(word));
  }
  check_transcript_line(end, words);
  check_object_line(words);
  return 0;
}
