// The command-line parser on arbitrary argument lists: it never crashes, a
// failure is always one of the command line's messages, and every outcome
// matches a plain model of the grammar whose number readers stand on the C
// library (strtod) and wide integers instead of the program's own.
//
// Input: the arguments, separated by NUL bytes (an argument cannot hold one).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "options.h"

namespace {

// The outcome an argument list should have, filled by model_parse and compared with parse_options
// by the fuzz target. At most one of error and bad_provider is set. When neither is, the three
// optional strings all hold values, so the target may dereference them; after a failure the other
// fields may be half filled and are not compared.
struct Model {
  std::optional<std::string> error;
  // Set for a rejected provider value: its quoting is checked by shape only.
  std::optional<std::string> bad_provider;
  std::optional<std::string> model_dir, ffmpeg_program, audio_file;
  // These defaults are what the parser must also yield when the flags are absent.
  double start_seconds = 0.0;
  uint64_t batch_size = 1;
  Provider provider = Provider::kCpu;
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// Folds only ASCII letters of text, whatever the locale; word must already be lower case.
bool lower_equals(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != word[i]) return false;
  }
  return true;
}

// The float grammar as a state machine over the characters.
bool is_float_literal(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // One sign at most is skipped, so "-inf" is accepted while "+-1" fails on its second sign.
  const std::string_view body = text.substr(i);
  if (lower_equals(body, "inf") || lower_equals(body, "infinity") || lower_equals(body, "nan")) {
    return true;
  }
  // The two point states differ because "1." is a number and "." is not. "1.e5" runs through
  // kInteger, kPointAfterDigits, kE and kExponent.
  enum {
    kStart,
    kInteger,
    kPointAfterDigits,
    kPointAlone,
    kFraction,
    kE,
    kESign,
    kExponent
  } state = kStart;
  for (const char c : body) {
    switch (state) {
      case kStart:
        if (!digit(c) && c != '.') return false;
        state = digit(c) ? kInteger : kPointAlone;
        break;
      case kInteger:
      case kPointAfterDigits:
      case kFraction:
        if (digit(c)) {
          // Any digit after the point leads to kFraction, where another point is refused, as in
          // "1.2.3".
          state = state == kInteger ? kInteger : kFraction;
        } else if (c == '.' && state == kInteger) {
          state = kPointAfterDigits;
        } else if (c == 'e' || c == 'E') {
          state = kE;
        } else {
          return false;
        }
        break;
      case kPointAlone:
        if (!digit(c)) return false;
        state = kFraction;
        break;
      case kE:
        if (c == '+' || c == '-') {
          state = kESign;
          break;
        }
        [[fallthrough]];
      case kESign:
      case kExponent:
        if (!digit(c)) return false;
        state = kExponent;
        break;
    }
  }
  // Text that stops in another state is incomplete: "+", ".", "1e" or "1e-".
  return state == kInteger || state == kPointAfterDigits || state == kFraction ||
         state == kExponent;
}

std::optional<std::string> model_float(const std::string& text, double& value) {
  if (text.empty()) return "cannot parse float from empty string";
  if (!is_float_literal(text)) return "invalid float literal";
  // The grammar check has to come first, since strtod alone would also take leading spaces,
  // hexadecimal and trailing junk. A huge literal such as "1e999" is no error: it becomes
  // infinity.
  value = std::strtod(text.c_str(), nullptr);
  return std::nullopt;
}

std::optional<std::string> model_unsigned(std::string_view text, uint64_t& value) {
  if (text.empty()) return "cannot parse integer from empty string";
  // Without this test a lone "+" would be empty once its sign is removed, and would pass as 0.
  if (text == "+" || text == "-") return "invalid digit found in string";
  if (text.front() == '+') text.remove_prefix(1);
  unsigned __int128 wide = 0;
  for (const char c : text) {
    if (!digit(c)) return "invalid digit found in string";
    wide = wide * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit, so wide cannot overflow and the first problem from the left
    // decides the message: twenty nines followed by "x" are too large, not an invalid digit.
    if (wide > UINT64_MAX) return "number too large to fit in target type";
  }
  value = static_cast<uint64_t>(wide);
  return std::nullopt;
}

// Reads from left to right and stops at the first error; required arguments are checked only after
// the whole list. A repeated flag overwrites its earlier value.
Model model_parse(const std::vector<std::string>& arguments) {
  Model m;
  const size_t n = arguments.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& a = arguments[i];
    const std::optional<std::string> next =
        i + 1 < n ? std::optional(arguments[i + 1]) : std::nullopt;
    // Either flag takes whatever follows, even another flag's name. As the last argument it clears
    // an earlier value, so "--model a --model" ends in "--model is required".
    if (a == "--model" || a == "--ffmpeg") {
      (a == "--model" ? m.model_dir : m.ffmpeg_program) = next;
      if (next) ++i;
    } else if (a == "--start" || a == "--batch") {
      if (!next) {
        m.error = a + " needs a value";
        return m;
      }
      ++i;
      const auto cause = a == "--start" ? model_float(*next, m.start_seconds)
                                        : model_unsigned(*next, m.batch_size);
      if (cause) {
        m.error = a + ": " + *cause;
        return m;
      }
    } else if (a == "--provider") {
      if (!next) {
        m.error = "unknown provider None";
        return m;
      }
      ++i;
      if (*next == "cpu" || *next == "cuda") {
        m.provider = *next == "cpu" ? Provider::kCpu : Provider::kCuda;
      } else {
        m.bad_provider = *next;
        return m;
      }
    } else if (m.audio_file || (a.size() >= 2 && a[0] == '-' && a[1] == '-')) {
      // Reached by a second audio file or anything starting with two dashes, "--" included. "-x"
      // and an empty argument still count as audio files.
      m.error = "unexpected argument " + a;
      return m;
    } else {
      m.audio_file = a;
    }
  }
  // The order decides which message wins when several are missing: an empty list reports --model.
  if (!m.model_dir) {
    m.error = "--model is required";
  } else if (!m.ffmpeg_program) {
    m.error = "--ffmpeg is required";
  } else if (!m.audio_file) {
    m.error = "an audio file is required";
  }
  return m;
}

// NaNs match whatever their bits; other values must match bit for bit, so 0.0 and -0.0 differ.
bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A value the quoting leaves as it is: printable ASCII but quote and backslash.
bool plain_ascii(std::string_view text) {
  for (const char c : text) {
    // Bytes above 0x7f are refused whether char is signed (below 0x20) or unsigned (above 0x7e).
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

void check_provider_message(const std::string& message, const std::string& value) {
  const std::string_view prefix = "unknown provider Some(\"", suffix = "\")";
  // The prefix ends and the suffix begins with a quote, so one quote could satisfy both. The size
  // test rules that out and keeps the subtraction below from wrapping.
  fuzz_check(message.starts_with(prefix) && message.ends_with(suffix) &&
                 message.size() >= prefix.size() + suffix.size(),
             "a rejected provider is quoted", message);
  const std::string_view quoted(message.data() + prefix.size(),
                                message.size() - prefix.size() - suffix.size());
  for (const char c : quoted) {
    // The cast keeps bytes from 0x80 up from turning negative and being taken for control
    // characters.
    fuzz_check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
               "the quoted provider shows no control characters", message);
  }
  if (plain_ascii(value)) fuzz_check(quoted == value, "plain text is quoted unchanged", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments;
  if (size > 0) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t from = 0;
    for (;;) {
      const size_t nul = all.find('\0', from);
      // The last piece runs to the end of the input and may be empty: "a" and a NUL give "a" and
      // "", while an input of no bytes gives no arguments.
      arguments.emplace_back(all.substr(from, nul == std::string_view::npos ? nul : nul - from));
      if (nul == std::string_view::npos) break;
      from = nul + 1;
    }
  }

  const Result<Options> parsed = parse_options(arguments);
  const Model expected = model_parse(arguments);
  // Must be tested before the success branch, because a rejected provider leaves error unset.
  if (expected.bad_provider) {
    fuzz_check(!parsed, "a bad provider value fails");
    fuzz_check(parsed.error().cause() == nullptr, "a provider error has no cause");
    check_provider_message(parsed.error().text(), *expected.bad_provider);
  } else if (expected.error) {
    fuzz_check(!parsed, "the arguments fail", *expected.error);
    fuzz_check(parsed.error().text() == *expected.error, "the failure's message",
               parsed.error().text() + " instead of " + *expected.error);
  } else {
    // The detail is built even when the check holds, so error() is asked for only on a failure.
    fuzz_check(parsed.has_value(), "the arguments are accepted",
               parsed ? "" : parsed.error().text());
    fuzz_check(parsed->model_dir == *expected.model_dir, "--model", parsed->model_dir);
    fuzz_check(parsed->ffmpeg_program == *expected.ffmpeg_program, "--ffmpeg",
               parsed->ffmpeg_program);
    fuzz_check(parsed->audio_file == *expected.audio_file, "the audio file", parsed->audio_file);
    fuzz_check(same_double(parsed->start_seconds, expected.start_seconds), "--start",
               std::to_string(parsed->start_seconds) + " instead of " +
                   std::to_string(expected.start_seconds));
    fuzz_check(parsed->batch_size == expected.batch_size, "--batch");
    fuzz_check(parsed->provider == expected.provider, "--provider");
  }
  return 0;
}
