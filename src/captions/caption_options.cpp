#include "caption_options.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace {

// Far beyond any cue, and far from overflowing a time in milliseconds.
constexpr double kMaxOptionSeconds = 1e6;
// Wider than any screen and more lines than any cue holds; within them,
// breaking a cue's lines stays quick.
constexpr uint64_t kMaxLineChars = 1000;
constexpr uint64_t kMaxCueLines = 100;

// The text must be used up to its end, so "12x" fails, and so do "-3" and "+3", since from_chars
// takes no sign for an unsigned type. A count too large for the type comes back as an error, not
// wrapped.
Result<size_t> parse_count(std::string_view name, std::string_view text, uint64_t max) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > max) {
    return fail(RunError(std::string(name) + ": not a whole number from 1 to " +
                         std::to_string(max) + ": '" + std::string(text) + "'"));
  }
  return static_cast<size_t>(value);
}

Result<Millis> parse_seconds(std::string_view name, std::string_view text) {
  double value = 0;
  // The fixed format takes no exponent: "1e3" stops after the 1 and fails the end check below.
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // Written as !(value >= 0) so that NaN, which from_chars can read, fails as well; infinity fails
  // the upper limit.
  if (error != std::errc() || end != text.data() + text.size() || !(value >= 0) ||
      value > kMaxOptionSeconds) {
    return fail(RunError(std::string(name) + ": not a number of seconds from 0 to 1000000: '" +
                         std::string(text) + "'"));
  }
  // Rounds to the nearest millisecond: "0.0834" gives 83 and "0.0004" gives 0.
  return static_cast<Millis>(std::llround(value * 1000.0));
}

Result<CaptionFormat> parse_format(std::string_view text) {
  if (text == "srt") return CaptionFormat::kSrt;
  if (text == "vtt") return CaptionFormat::kVtt;
  if (text == "txt") return CaptionFormat::kText;
  return fail(RunError("--format: not srt, vtt or txt: '" + std::string(text) + "'"));
}

}  // namespace

Result<CaptionOptions> parse_caption_options(const std::vector<std::string>& args) {
  CaptionOptions options;
  std::optional<std::string> input;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      if (input) return fail(RunError("more than one input: '" + std::string(arg) + "'"));
      input = std::string(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help") {
      options.help = true;
      continue;
    }
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    if (arg == "--words") {
      options.word_times = true;
      continue;
    }
    // --name value or --name=value.
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const size_t equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    const bool takes_value = name == "--format" || name == "--max-chars" || name == "--max-lines" ||
                             name == "--min-duration" || name == "--max-duration" ||
                             name == "--min-gap";
    if (!takes_value) return fail(RunError("unknown option: '" + std::string(arg) + "'"));
    if (!value) {
      if (i + 1 == args.size()) return fail(RunError(std::string(name) + " needs a value"));
      value = args[++i];
    }
    Status status;
    const auto take = [&status](auto result, auto& field) {
      if (result) {
        field = *result;
      } else {
        status = fail(result.error());
      }
    };
    if (name == "--format") take(parse_format(*value), options.format);
    if (name == "--max-chars")
      take(parse_count(name, *value, kMaxLineChars), options.cues.max_chars);
    if (name == "--max-lines")
      take(parse_count(name, *value, kMaxCueLines), options.cues.max_lines);
    if (name == "--min-duration") take(parse_seconds(name, *value), options.cues.min_duration);
    if (name == "--max-duration") take(parse_seconds(name, *value), options.cues.max_duration);
    if (name == "--min-gap") take(parse_seconds(name, *value), options.cues.min_gap);
    if (!status) return fail(status.error());
  }
  if (options.help || options.version) return options;
  if (options.cues.max_duration == 0) {
    return fail(RunError("--max-duration: a cue must last longer than 0 s"));
  }
  if (options.cues.min_duration > options.cues.max_duration) {
    return fail(RunError("--min-duration is longer than --max-duration"));
  }
  if (options.word_times && options.format != CaptionFormat::kVtt) {
    return fail(RunError("--words needs --format vtt"));
  }
  if (input) options.input = *input;
  return options;
}

std::string_view caption_version() { return "worker-captions " WORKER_VERSION "\n"; }

std::string_view caption_help() {
  return R"(usage: worker-captions [--format srt|vtt|txt] [--max-chars N] [--max-lines N]
                       [--min-duration S] [--max-duration S] [--min-gap S] [--words]
                       [INPUT.jsonl|-]
       worker-captions --help | --version

Reads the worker's JSON lines (a file, or standard input when INPUT is - or
missing) and writes subtitles to standard output, each cue as soon as no later
word can join it.

  --format srt|vtt|txt  SubRip (default), WebVTT, or plain text with one
                        paragraph at each pause of 1 s or more
  --max-chars N         code points a line, spaces included (default 42, at most 1000)
  --max-lines N         lines a cue (default 2, at most 100)
  --min-duration S      seconds a cue lasts at least (default 0.833)
  --max-duration S      seconds a cue lasts at most (default 7)
  --min-gap S           seconds between two cues at least (default 0.083)
  --words               with --format vtt: each word's start inside its cue
  --help                this text
  --version             the name and version of this program

Exit status: 0 done, 1 bad input (the error names its line) or a failed read
or write, 2 a usage error.
)";
}
