/*
 * Turns the engine's JSON text for one stream into an EngineResult, or into nothing when the text
 * breaks a rule. read_result fetches the text, copies it as UTF-8 and gives the original back
 * before parse_result runs. The parser then drives ResultReader event by event: key selects the
 * current member, and the value handlers store, check or skip what follows according to that
 * member, the open list and the skip depth.
 */
#include "asr/engine_result.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "asr/engine_handle.h"
#include "asr/refused_json.h"
#include "text/utf8.h"

namespace {

using Json = nlohmann::json;

// The SAX reader sees every member name, so a duplicate of one of the four
// members is caught (a DOM would silently keep one of them). Each handler
// returns false to stop the parse at the first fault.
class ResultReader final : public nlohmann::json_sax<Json> {
 public:
  // Text and tokens are required, while timestamps and durations may be missing. The result is
  // moved out, so call this once, after a successful parse.
  std::optional<EngineResult> take() {
    if (!text_seen_ || !tokens_seen_) return std::nullopt;
    return std::move(result_);
  }

  // A null for timestamps or durations counts as absent and leaves the optional empty. For text or
  // tokens, or inside a list that is read, it ends the parse.
  bool null() override {
    if (skip_value()) return true;
    if (in_list_) return false;
    if (member_ == Member::kTimestamps || member_ == Member::kDurations) return end_value();
    return false;
  }
  bool boolean(bool) override { return skip_value(); }
  bool number_integer(number_integer_t value) override { return number(static_cast<float>(value)); }
  bool number_unsigned(number_unsigned_t value) override {
    return number(static_cast<float>(value));
  }
  // Also the stand-in for a number too large for a double (see
  // rewrite_refused_json): infinite all the same as a 32-bit float.
  bool number_float(number_float_t value, const string_t&) override {
    return number(static_cast<float>(value));
  }
  bool string(string_t& value) override {
    if (skip_value()) return true;
    if (in_list_ && member_ == Member::kTokens) {
      result_.tokens.push_back(std::move(value));
      return true;
    }
    // Only the type is checked; the string itself is dropped.
    if (!in_list_ && member_ == Member::kText) return end_value();
    return false;
  }
  bool binary(binary_t&) override { return false; }

  // The first object is the result itself. A later one is accepted only within a member that is
  // not read, so an object as tokens or inside its list fails.
  bool start_object(std::size_t) override {
    if (!in_object_) {
      in_object_ = true;
      return true;
    }
    return start_skipped();
  }
  bool end_object() override { return skip_depth_ == 0 || end_skipped(); }
  // Names inside a skipped value are ignored, so a nested "text" neither counts as a duplicate nor
  // changes the current member.
  bool key(string_t& name) override {
    if (skip_depth_ > 0) return true;
    member_ = member_named(name);
    bool* seen = seen_flag(member_);
    if (seen == nullptr) return true;
    if (*seen) return false;
    *seen = true;
    return true;
  }
  bool start_array(std::size_t) override {
    if (start_skipped()) return true;
    if (in_list_) return false;
    switch (member_) {
      case Member::kTokens:
        break;
      case Member::kTimestamps:
        // Creates the vector even for an empty array, which keeps [] distinct from null, and
        // number relies on it being there.
        result_.timestamps.emplace();
        break;
      case Member::kDurations:
        result_.durations.emplace();
        break;
      default:
        return false;
    }
    in_list_ = true;
    return true;
  }
  bool end_array() override {
    if (skip_depth_ > 0) return end_skipped();
    in_list_ = false;
    return end_value();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // kNone means no value is expected, so a document that starts with a bare number or array is
  // refused. kOther means the value is to be skipped.
  enum class Member { kNone, kText, kTokens, kTimestamps, kDurations, kOther };

  static Member member_named(const std::string& name) {
    if (name == "text") return Member::kText;
    if (name == "tokens") return Member::kTokens;
    if (name == "timestamps") return Member::kTimestamps;
    if (name == "durations") return Member::kDurations;
    return Member::kOther;
  }

  bool* seen_flag(Member member) {
    switch (member) {
      case Member::kText:
        return &text_seen_;
      case Member::kTokens:
        return &tokens_seen_;
      case Member::kTimestamps:
        return &timestamps_seen_;
      case Member::kDurations:
        return &durations_seen_;
      default:
        return nullptr;
    }
  }

  // The value of a member that is not read, or a part of one.
  bool skipping() const { return skip_depth_ > 0 || member_ == Member::kOther; }

  // A plain value at depth 0 is the whole member and ends it. Deeper down it is only a part, and
  // the member lasts until its outer bracket closes.
  bool skip_value() {
    if (!skipping()) return false;
    if (skip_depth_ == 0) member_ = Member::kNone;
    return true;
  }
  bool start_skipped() {
    if (!skipping()) return false;
    ++skip_depth_;
    return true;
  }
  // For "x": {"a": [1]} the depth goes 1, 2, then back to 1 at the bracket and 0 at the brace,
  // where the member ends.
  bool end_skipped() {
    if (--skip_depth_ == 0) member_ = Member::kNone;
    return true;
  }

  bool end_value() {
    member_ = Member::kNone;
    return true;
  }

  bool number(float value) {
    if (skip_value()) return true;
    if (!in_list_) return false;
    if (member_ == Member::kTimestamps) {
      result_.timestamps->push_back(value);
      return true;
    }
    if (member_ == Member::kDurations) {
      result_.durations->push_back(value);
      return true;
    }
    return false;
  }

  EngineResult result_;
  bool in_object_ = false;
  int skip_depth_ = 0;
  Member member_ = Member::kNone;
  bool in_list_ = false;
  bool text_seen_ = false;
  bool tokens_seen_ = false;
  bool timestamps_seen_ = false;
  bool durations_seen_ = false;
};

}  // namespace

std::optional<EngineResult> parse_result(std::string_view text) {
  // The JSON library skips a leading byte-order mark, which is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // json may view this string, so it must stay alive until the parse is over.
  const std::optional<std::string> rewritten = rewrite_refused_json(text);
  const std::string_view json = rewritten ? std::string_view(*rewritten) : text;
  ResultReader reader;
  // Strict: nothing but white space may follow the object.
  if (!Json::sax_parse(json.begin(), json.end(), &reader, nlohmann::json::input_format_t::json,
                       /*strict=*/true)) {
    return std::nullopt;
  }
  return reader.take();
}

std::optional<EngineResult> read_result(const EngineFunctions& engine,
                                        const SherpaOnnxOfflineStream* stream) {
  EngineHandle<char> json(engine.result_json(stream), engine.destroy_result_json);
  if (json.get() == nullptr) return std::nullopt;
  // Copy first, release second: after the reset the engine's text is gone and only this copy may
  // be read.
  const std::string text = lossy_utf8(json.get());
  json.reset();
  return parse_result(text);
}
