/*
 * Checks how read_result turns the engine's JSON text into tokens, timestamps and durations, and
 * that it hands the text back. A two-function fake engine returns whatever fake_text points to and
 * notes the pointers released. The table first lists texts that must be accepted with their exact
 * contents, then texts that must give no result. The fake's state is global, so a test resets it
 * before calling read_result.
 */
#include "asr/engine_result.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// GoogleTest finds this through the namespace of EngineResult, so it has to stay outside the
// unnamed namespace below. It prints a missing list as "none" and an empty one as "[]", since the
// two are different results.
void PrintTo(const EngineResult& result, std::ostream* out) {
  const auto list = [out](const std::optional<std::vector<float>>& values) {
    if (!values) {
      *out << "none";
      return;
    }
    *out << '[';
    for (float value : *values) *out << value << ' ';
    *out << ']';
  };
  *out << "tokens [";
  for (const std::string& token : result.tokens) *out << '"' << token << "\" ";
  *out << "] timestamps ";
  list(result.timestamps);
  *out << " durations ";
  list(result.durations);
}

namespace {

// The one result the fake engine gives, and the texts handed back to it.
const char* fake_text = nullptr;
// Keeps the pointers themselves. Nothing is freed, as the texts belong to string literals and
// constants in this test.
std::vector<const char*> released;

// Ignores the stream, which is why the tests can pass a null one.
const char* fake_result_json(const SherpaOnnxOfflineStream*) { return fake_text; }
void fake_destroy_result_json(const char* text) { released.push_back(text); }

// read_result needs just these two functions; value initialization keeps the other members from
// being indeterminate.
const EngineFunctions kFakeEngine = [] {
  EngineFunctions engine{};
  engine.result_json = fake_result_json;
  engine.destroy_result_json = fake_destroy_result_json;
  return engine;
}();

using Floats = std::vector<float>;

// A list left out is absent, not empty: result({}) and result({}, Floats{}) do not compare equal.
EngineResult result(std::vector<std::string> tokens,
                    std::optional<Floats> timestamps = std::nullopt,
                    std::optional<Floats> durations = std::nullopt) {
  return {std::move(tokens), std::move(timestamps), std::move(durations)};
}

struct Case {
  const char* name;
  const char* json;  // null: the engine gives no text
  std::optional<EngineResult> expected;
};

// Defined ahead of kCases because the table stores its c_str(), and objects in one source file are
// initialized in order of definition. The string must stay unchanged for the pointer to remain
// valid.
const std::string kEngineLine =
    R"({"lang": "", "emotion": "", "event": "", "text": "hello world", )"
    R"("timestamps": [0.00, 0.48, 0.96], "durations": [], "tokens":[" he", "llo", " world"], )"
    R"("ys_log_probs": [-0.01, -0.11, -0.08], "words": []})";
const std::string kEngineLineAndLineFeed = kEngineLine + "\n";

constexpr float kInf = std::numeric_limits<float>::infinity();
// 400 digits are more than a double can hold, whose largest value has 309.
const std::string kDigits(400, '9');
// The four numbers show that neither the exponent nor the digit count alone decides the size. The
// first two are too large and become plus and minus infinity. The third has its 1 in decimal place
// 401, so e400 brings it to 0.1. The last is 1 followed by 400 zeros, which e-400 brings back to
// 1.
const std::string kLongNumbers = R"({"text":"","tokens":[],"timestamps":[)" + kDigits + ",-" +
                                 kDigits + ",0." + std::string(400, '0') + "1e400,1" +
                                 std::string(400, '0') + "e-400]}";
// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

const Case kCases[] = {
    {"the engine's own line", kEngineLine.c_str(),
     result({" he", "llo", " world"}, Floats{0.0F, 0.48F, 0.96F}, Floats{})},
    {"the engine's line and a line feed", kEngineLineAndLineFeed.c_str(),
     result({" he", "llo", " world"}, Floats{0.0F, 0.48F, 0.96F}, Floats{})},
    {"any order among other members of any kind",
     R"({"durations":[0.5,1],"x":{"text":1,"tokens":[2],"y":[[{}]]},"tokens":["a","b"],)"
     R"("n":null,"b":true,"l":[[1],{"timestamps":"no"}],"timestamps":[1,2.25],"text":"ab"})",
     result({"a", "b"}, Floats{1.0F, 2.25F}, Floats{0.5F, 1.0F})},
    {"a member other than the four twice", R"({"lang":"","text":"","tokens":[],"lang":1})",
     result({})},
    {"JSON white space around the object", " \t\r\n{\"text\":\"\",\"tokens\":[]}\r\n\t ",
     result({})},
    {"names compared after unescaping", R"({"te\u0078t":"\u00e9","tok\/ens":[],"tokens":["\n"]})",
     result({"\n"})},
    {"timestamps null and durations missing", R"({"text":"a","tokens":["a"],"timestamps":null})",
     result({"a"})},
    {"timestamps missing and durations null", R"({"text":"a","tokens":["a"],"durations":null})",
     result({"a"})},
    {"timestamps empty", R"({"text":"","tokens":[],"timestamps":[]})", result({}, Floats{})},
    {"numbers as integers, decimals and exponents",
     R"({"text":"","tokens":[],"timestamps":[-0,3,1e1,2.5E-1,1234567.890123]})",
     result({}, Floats{0.0F, 3.0F, 10.0F, 0.25F, static_cast<float>(1234567.890123)})},
    {"invalid UTF-8 inside a token", "{\"text\":\"ab\",\"tokens\":[\"a\xFF\", \"\xE2\x82\"]}",
     result({"a\xEF\xBF\xBD", "\xEF\xBF\xBD"})},
    {"numbers beyond the range of a double or of a float become infinite, tiny ones zero",
     R"({"text":"","tokens":[],"timestamps":[1e400,-1e400,1E+400,1e-400,-1e-400],)"
     R"("durations":[1e39,-4e38]})",
     result({}, Floats{kInf, -kInf, kInf, 0.0F, -0.0F}, Floats{kInf, -kInf})},
    {"long digit strings", kLongNumbers.c_str(),
     result({}, Floats{kInf, -kInf, static_cast<float>(0.1), 1.0F})},
    {"numbers beyond the range in skipped members and inside strings",
     R"({"x":1e400,"y":[{"z":-1e400},1e99999999999999999999],"text":"1e400","tokens":["-1e400"]})",
     result({"-1e400"})},
    {"an unpaired surrogate becomes U+FFFD; a pair its character",
     R"({"text":"\udc00!","tokens":["\ud800","\udc00","a\uDBFF\u0041","\ud800\ud800\udc00",)"
     R"("\udfff\ud83d\ude00","x\ud800","\ud800\n","\ud800\\","\uDBFF\uDFFF"]})",
     result({kFffd, kFffd, "a" + kFffd + "A", kFffd + "\U00010000", kFffd + "\U0001F600",
             "x" + kFffd, kFffd + "\n", kFffd + "\\", "\U0010FFFF"})},
    {"unpaired surrogates in a skipped member and its name",
     R"({"\ud800":"\udc00","te\udc00xt":1,"text":"","tokens":[]})", result({})},

    {"text missing", R"({"tokens":["a"],"timestamps":[0]})", std::nullopt},
    {"tokens missing", R"({"text":"a","timestamps":[0]})", std::nullopt},
    {"text in another case", R"({"Text":"a","tokens":["a"]})", std::nullopt},
    {"tokens twice", R"({"text":"a","tokens":["a"],"tokens":["a"]})", std::nullopt},
    {"text twice", R"({"text":"a","tokens":[],"text":"a"})", std::nullopt},
    {"timestamps twice, one null", R"({"text":"","tokens":[],"timestamps":null,"timestamps":[]})",
     std::nullopt},
    {"durations twice", R"({"text":"","tokens":[],"durations":[],"durations":[]})", std::nullopt},
    {"a second value after the object", R"({"text":"","tokens":[]} {})", std::nullopt},
    {"text after the object", R"({"text":"","tokens":[]}x)", std::nullopt},
    {"a byte-order mark before the object", "\xEF\xBB\xBF{\"text\":\"\",\"tokens\":[]}",
     std::nullopt},
    {"a form feed after the object", "{\"text\":\"\",\"tokens\":[]}\f", std::nullopt},
    {"an unterminated object", R"({"text":"","tokens":[])", std::nullopt},
    {"a list, not an object", R"([{"text":"","tokens":[]}])", std::nullopt},
    {"empty text", "", std::nullopt},
    {"not JSON", "text: hello", std::nullopt},
    {"text null", R"({"text":null,"tokens":[]})", std::nullopt},
    {"text a number", R"({"text":1,"tokens":[]})", std::nullopt},
    {"tokens a string", R"({"text":"","tokens":"a"})", std::nullopt},
    {"a number among the tokens", R"({"text":"","tokens":["a",1]})", std::nullopt},
    {"null among the tokens", R"({"text":"","tokens":[null]})", std::nullopt},
    {"a list among the tokens", R"({"text":"","tokens":[["a"]]})", std::nullopt},
    {"tokens null", R"({"text":"","tokens":null})", std::nullopt},
    {"a string among the timestamps", R"({"text":"","tokens":[],"timestamps":["0"]})",
     std::nullopt},
    {"null among the durations", R"({"text":"","tokens":[],"durations":[0,null]})", std::nullopt},
    {"a list among the timestamps", R"({"text":"","tokens":[],"timestamps":[[0]]})", std::nullopt},
    {"timestamps a number", R"({"text":"","tokens":[],"timestamps":0})", std::nullopt},
    {"timestamps an object", R"({"text":"","tokens":[],"timestamps":{}})", std::nullopt},
    {"a comment", R"({"text":"","tokens":[]} // done)", std::nullopt},
    {"a number beyond the range among the tokens", R"({"text":"","tokens":[1e400]})", std::nullopt},
    {"text a number beyond the range", R"({"text":1e400,"tokens":[]})", std::nullopt},
    {"a number beyond the range after the object", R"({"text":"","tokens":[]} 1e400)",
     std::nullopt},
    {"a plus sign before a number beyond the range",
     R"({"text":"","tokens":[],"timestamps":[+1e400]})", std::nullopt},
    {"a leading zero before a number beyond the range",
     R"({"text":"","tokens":[],"timestamps":[01e400]})", std::nullopt},
    {"no digit after the point of a number beyond the range",
     R"({"text":"","tokens":[],"timestamps":[1.e400]})", std::nullopt},
    {"more number run into a number beyond the range",
     R"({"text":"","tokens":[],"timestamps":[-1e401e39]})", std::nullopt},
    {"a broken escape after a high surrogate", R"({"text":"","tokens":["\ud800\u12"]})",
     std::nullopt},
    {"a string that ends in a high surrogate and the text", R"({"text":"","tokens":["\ud800)",
     std::nullopt},
};

TEST(ReadResult, ReadsTheRecordStrictly) {
  for (const Case& c : kCases) {
    // The list is shared by the cases, so what the case before released has to go first.
    released.clear();
    fake_text = c.json;
    EXPECT_EQ(read_result(kFakeEngine, nullptr), c.expected) << c.name;
    // Compares addresses, not characters: the very pointer the engine gave must come back, and
    // once. This holds for rejected texts as well, so an early return on bad JSON must still
    // release.
    EXPECT_EQ(released, std::vector{c.json}) << c.name << ": text not handed back exactly once";
  }
}

TEST(ReadResult, NoTextIsNoResultAndNothingToHandBack) {
  released.clear();
  // A null pointer stands for no text at all, unlike the empty string in the table, which is a
  // text and has to be handed back.
  fake_text = nullptr;
  EXPECT_EQ(read_result(kFakeEngine, nullptr), std::nullopt);
  EXPECT_TRUE(released.empty());
}

}  // namespace
