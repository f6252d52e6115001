#include "asr/engine_result.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "text/utf8.h"

namespace {

using Json = nlohmann::json;

// The engine's result text, handed back to the engine exactly once.
class ResultText {
 public:
  ResultText(const EngineFunctions& engine, const char* text) : engine_(&engine), text_(text) {}
  ResultText(const ResultText&) = delete;
  ResultText& operator=(const ResultText&) = delete;
  ~ResultText() { reset(); }

  const char* get() const { return text_; }
  void reset() noexcept {
    if (text_ != nullptr) engine_->destroy_result_json(std::exchange(text_, nullptr));
  }

 private:
  const EngineFunctions* engine_;
  const char* text_;
};

// The SAX reader sees every member name, so a duplicate of one of the four
// members is caught (a DOM would silently keep one of them). Each handler
// returns false to stop the parse at the first fault.
class ResultReader final : public nlohmann::json_sax<Json> {
 public:
  std::optional<EngineResult> take() {
    if (!text_seen_ || !tokens_seen_) return std::nullopt;
    return std::move(result_);
  }

  bool null() override {
    if (skip_value()) return true;
    if (in_list_) return false;
    if (member_ == Member::Timestamps || member_ == Member::Durations) return end_value();
    return false;
  }
  bool boolean(bool) override { return skip_value(); }
  bool number_integer(number_integer_t value) override { return number(static_cast<float>(value)); }
  bool number_unsigned(number_unsigned_t value) override {
    return number(static_cast<float>(value));
  }
  // Also the stand-in for a number too large for a double (see
  // rewrite_for_json_library): infinite all the same as a 32-bit float.
  bool number_float(number_float_t value, const string_t&) override {
    return number(static_cast<float>(value));
  }
  bool string(string_t& value) override {
    if (skip_value()) return true;
    if (in_list_ && member_ == Member::Tokens) {
      result_.tokens.push_back(std::move(value));
      return true;
    }
    if (!in_list_ && member_ == Member::Text) {
      result_.text = std::move(value);
      return end_value();
    }
    return false;
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (!in_object_) {
      in_object_ = true;
      return true;
    }
    return start_skipped();
  }
  bool end_object() override { return skip_depth_ == 0 || end_skipped(); }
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
      case Member::Tokens:
        break;
      case Member::Timestamps:
        result_.timestamps.emplace();
        break;
      case Member::Durations:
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
  enum class Member { None, Text, Tokens, Timestamps, Durations, Other };

  static Member member_named(const std::string& name) {
    if (name == "text") return Member::Text;
    if (name == "tokens") return Member::Tokens;
    if (name == "timestamps") return Member::Timestamps;
    if (name == "durations") return Member::Durations;
    return Member::Other;
  }

  bool* seen_flag(Member member) {
    switch (member) {
      case Member::Text:
        return &text_seen_;
      case Member::Tokens:
        return &tokens_seen_;
      case Member::Timestamps:
        return &timestamps_seen_;
      case Member::Durations:
        return &durations_seen_;
      default:
        return nullptr;
    }
  }

  // The value of a member that is not read, or a part of one.
  bool skipping() const { return skip_depth_ > 0 || member_ == Member::Other; }

  bool skip_value() {
    if (!skipping()) return false;
    if (skip_depth_ == 0) member_ = Member::None;
    return true;
  }
  bool start_skipped() {
    if (!skipping()) return false;
    ++skip_depth_;
    return true;
  }
  bool end_skipped() {
    if (--skip_depth_ == 0) member_ = Member::None;
    return true;
  }

  bool end_value() {
    member_ = Member::None;
    return true;
  }

  bool number(float value) {
    if (skip_value()) return true;
    if (!in_list_) return false;
    if (member_ == Member::Timestamps) {
      result_.timestamps->push_back(value);
      return true;
    }
    if (member_ == Member::Durations) {
      result_.durations->push_back(value);
      return true;
    }
    return false;
  }

  EngineResult result_;
  bool in_object_ = false;
  int skip_depth_ = 0;
  Member member_ = Member::None;
  bool in_list_ = false;
  bool text_seen_ = false;
  bool tokens_seen_ = false;
  bool timestamps_seen_ = false;
  bool durations_seen_ = false;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of the escape \uXXXX at text[at], if one is there.
std::optional<char32_t> escaped_unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(digit);
  }
  return unit;
}

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The length of the number -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? at
// text[at], read as far as it goes, as the library does; 0 when it breaks off
// (which the library refuses).
size_t json_number_length(std::string_view text, size_t at) {
  size_t i = at;
  const auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i - at;
}

// Whether a JSON number (as json_number_length reads it) is too large for a
// double. from_chars says only that it is out of range; a number too small for
// one is below 1 in magnitude, so the place of its first significant digit
// tells the two apart.
bool too_large_for_double(std::string_view number) {
  double value;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec !=
      std::errc::result_out_of_range) {
    return false;
  }
  const size_t mantissa_end = std::min(number.find_first_of("eE"), number.size());
  const std::string_view mantissa = number.substr(0, mantissa_end);
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  // The value is 0.d... times ten to the power of this.
  int64_t order = first < point ? static_cast<int64_t>(point - first)
                                : -static_cast<int64_t>(first - point - 1);
  // An exponent this large outweighs the digits of any text there can be.
  constexpr int64_t kFar = int64_t{1} << 48;
  int64_t exponent = 0;
  bool negative = false;
  for (size_t i = mantissa_end + 1; i < number.size(); ++i) {
    if (number[i] == '-') negative = true;
    if (is_digit(number[i]) && exponent < kFar) exponent = exponent * 10 + (number[i] - '0');
  }
  order += negative ? -exponent : exponent;
  return order >= 1;
}

}  // namespace

std::optional<std::string> rewrite_for_json_library(std::string_view text) {
  std::optional<std::string> out;
  size_t kept = 0;  // text[0, kept) has gone to *out
  const auto replace = [&](size_t from, size_t to, std::string_view with) {
    if (!out) out.emplace();
    out->append(text.substr(kept, from - kept));
    out->append(with);
    kept = to;
  };
  // On JSON this walks the strings and numbers as the library does; a text on
  // which the two walks would part is one the library refuses at that point.
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
        ++i;
      } else if (c != '\\') {
        ++i;
      } else if (const std::optional<char32_t> unit = escaped_unit(text, i)) {
        if (is_high_surrogate(*unit)) {
          const std::optional<char32_t> next = escaped_unit(text, i + 6);
          if (next && is_low_surrogate(*next)) {
            i += 12;
            continue;
          }
          replace(i, i + 6, "\\ufffd");
        } else if (is_low_surrogate(*unit)) {
          replace(i, i + 6, "\\ufffd");
        }
        i += 6;
      } else {
        i += 2;  // another escape, or a broken one the library refuses
      }
    } else if (c == '"') {
      in_string = true;
      ++i;
    } else if (c == '-' || is_digit(c)) {
      const size_t length = json_number_length(text, i);
      if (length > 0 && too_large_for_double(text.substr(i, length))) {
        replace(i, i + length, c == '-' ? "-1e308" : "1e308");
      }
      i += std::max<size_t>(length, 1);
    } else {
      ++i;
    }
  }
  if (out) out->append(text.substr(kept));
  return out;
}

std::optional<EngineResult> parse_result(std::string_view text) {
  // The JSON library skips a leading byte-order mark, which is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  const std::optional<std::string> rewritten = rewrite_for_json_library(text);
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
  ResultText json(engine, engine.result_json(stream));
  if (json.get() == nullptr) return std::nullopt;
  const std::string text = lossy_utf8(json.get());
  json.reset();
  return parse_result(text);
}
