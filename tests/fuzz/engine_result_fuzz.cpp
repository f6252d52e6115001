// The engine result reader on arbitrary engine texts: an EngineResult or
// nothing, never a crash; the engine's text handed back exactly once when
// there is one; and the outcome that of a second reading with the JSON
// library's document parser, which keeps duplicate names apart only through
// its parse callback. That reading goes through the rewrite of the two valid
// forms the library refuses (huge numbers, unpaired surrogates), which is
// checked against the library too: it leaves a text the library reads alone,
// leaves none of the two, and mends no other fault.
//
// Input: the first byte's low bit set means the engine gives no text; the
// rest, up to a NUL, is the text.
#include <bit>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/engine_result.h"
#include "asr/refused_json.h"
#include "fuzz_check.h"
#include "text/utf8.h"

namespace {

using Json = nlohmann::json;

struct FakeEngineText {
  std::string text;
  bool absent = false;
  int handed_back = 0;
  bool wrong_pointer = false;
};

FakeEngineText fake;

const char* fake_result_json(const SherpaOnnxOfflineStream*) {
  return fake.absent ? nullptr : fake.text.c_str();
}

void fake_destroy_result_json(const char* text) {
  ++fake.handed_back;
  fake.wrong_pointer = fake.wrong_pointer || text != fake.text.c_str();
}

EngineFunctions fake_engine() {
  EngineFunctions engine{};
  engine.result_json = fake_result_json;
  engine.destroy_result_json = fake_destroy_result_json;
  return engine;
}

bool valid_utf8(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

std::optional<std::vector<float>> number_list(const Json& object, const char* name, bool& ok) {
  const auto member = object.find(name);
  if (member == object.end() || member->is_null()) return std::nullopt;
  std::vector<float> list;
  if (!member->is_array()) {
    ok = false;
    return list;
  }
  for (const Json& element : *member) {
    if (element.is_number_unsigned()) {
      list.push_back(static_cast<float>(element.get<uint64_t>()));
    } else if (element.is_number_integer()) {
      list.push_back(static_cast<float>(element.get<int64_t>()));
    } else if (element.is_number_float()) {
      list.push_back(static_cast<float>(element.get<double>()));
    } else {
      ok = false;
    }
  }
  return list;
}

// A text as the library's document parser takes it.
struct Document {
  enum class Verdict { kRead, kNotJson, kRefusedValidForm } verdict = Verdict::kNotJson;
  Json json;
  std::map<std::string, int> top_level_names;
};

Document read_document(const std::string& text) {
  Document document;
  try {
    document.json = Json::parse(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::key && depth == 1)
        ++document.top_level_names[parsed.get<std::string>()];
      return true;
    });
    document.verdict = Document::Verdict::kRead;
  } catch (const Json::out_of_range& error) {
    // 406: a number too large for a double.
    if (error.id == 406) document.verdict = Document::Verdict::kRefusedValidForm;
  } catch (const Json::parse_error& error) {
    // The library's own words come before the text it last read.
    const std::string_view message = error.what();
    if (message.substr(0, message.find("; last read:")).find("surrogate") != message.npos)
      document.verdict = Document::Verdict::kRefusedValidForm;
  }
  return document;
}

std::optional<EngineResult> record_of(const std::string& text, const Document& read) {
  // A byte-order mark is no JSON white space, though the library skips it.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (read.verdict != Document::Verdict::kRead) return std::nullopt;
  const Json& document = read.json;
  if (!document.is_object()) return std::nullopt;
  for (const char* name : {"text", "tokens", "timestamps", "durations"}) {
    if (read.top_level_names.contains(name) && read.top_level_names.at(name) > 1)
      return std::nullopt;
  }
  const auto text_member = document.find("text");
  const auto tokens_member = document.find("tokens");
  if (text_member == document.end() || !text_member->is_string()) return std::nullopt;
  if (tokens_member == document.end() || !tokens_member->is_array()) return std::nullopt;
  EngineResult result;
  for (const Json& token : *tokens_member) {
    if (!token.is_string()) return std::nullopt;
    result.tokens.push_back(token.get<std::string>());
  }
  bool ok = true;
  result.timestamps = number_list(document, "timestamps", ok);
  result.durations = number_list(document, "durations", ok);
  if (!ok) return std::nullopt;
  return result;
}

// What the reader must give for the copy, with the rewrite checked on the way.
std::optional<EngineResult> read_with_document(const std::string& copy) {
  using Verdict = Document::Verdict;
  const std::optional<std::string> rewritten = rewrite_refused_json(copy);
  const Document original = read_document(copy);
  if (!rewritten) {
    fuzz_check(original.verdict != Verdict::kRefusedValidForm,
               "a form the library refuses is rewritten", copy);
    return record_of(copy, original);
  }
  fuzz_check(original.verdict != Verdict::kRead, "a text the library reads is left alone", copy);
  const Document read = read_document(*rewritten);
  fuzz_check(read.verdict != Verdict::kRefusedValidForm,
             "the rewrite leaves no form the library refuses", *rewritten);
  if (original.verdict == Verdict::kNotJson) {
    fuzz_check(read.verdict == Verdict::kNotJson, "the rewrite mends no other fault", copy);
  }
  return record_of(*rewritten, read);
}

bool same_list(const std::optional<std::vector<float>>& a,
               const std::optional<std::vector<float>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    if (std::bit_cast<uint32_t>((*a)[i]) != std::bit_cast<uint32_t>((*b)[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fake = FakeEngineText{};
  fake.absent = !input.empty() && (input[0] & 1) != 0;
  const std::string_view body = input.empty() ? input : input.substr(1);
  fake.text = std::string(body.substr(0, body.find('\0')));

  static const EngineFunctions engine = fake_engine();
  int stream_stand_in = 0;
  const std::optional<EngineResult> result =
      read_result(engine, reinterpret_cast<const SherpaOnnxOfflineStream*>(&stream_stand_in));

  fuzz_check(fake.handed_back == (fake.absent ? 0 : 1), "the text is handed back once");
  fuzz_check(!fake.wrong_pointer, "the engine's own pointer is handed back");
  if (fake.absent) {
    fuzz_check(!result, "no text gives no result");
    return 0;
  }

  const std::string copy = lossy_utf8(fake.text);
  fuzz_check(valid_utf8(copy), "the copy is valid UTF-8", copy);
  if (valid_utf8(fake.text)) fuzz_check(copy == fake.text, "valid UTF-8 is copied unchanged");

  const std::optional<EngineResult> expected = read_with_document(copy);
  fuzz_check(result.has_value() == expected.has_value(),
             result ? "a result the document reading rejects" : "no result where one is expected",
             copy);
  if (!result) return 0;
  fuzz_check(result->tokens == expected->tokens, "tokens", copy);
  fuzz_check(same_list(result->timestamps, expected->timestamps), "timestamps", copy);
  fuzz_check(same_list(result->durations, expected->durations), "durations", copy);
  return 0;
}
