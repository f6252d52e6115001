/*
 * Walks the arguments once, filling an Options value and stopping at the first error. An option
 * that takes a value consumes the next argument whatever it looks like, and a repeated option
 * overwrites the earlier one. The three required texts are held as optionals, so that a missing
 * one can be told from an empty one, and are checked only after the walk.
 */
#include "options.h"

#include <optional>

#include "debug_quote.h"
#include "number_readers.h"

Result<Options> parse_options(std::span<const std::string> arguments) {
  Options options;
  std::optional<std::string> model_dir;
  std::optional<std::string> ffmpeg_program;
  std::optional<std::string> audio_file;

  const size_t count = arguments.size();
  for (size_t i = 0; i < count; ++i) {
    const std::string& argument = arguments[i];
    const bool has_value = i + 1 < count;
    if (argument == "--model" || argument == "--ffmpeg") {
      auto& field = argument == "--model" ? model_dir : ffmpeg_program;
      // A trailing option without its value clears it; the final check reports it.
      field = has_value ? std::optional(arguments[++i]) : std::nullopt;
    } else if (argument == "--start") {
      if (!has_value) return fail(RunError("--start needs a value"));
      auto seconds = parse_float(arguments[++i]);
      // The reader's error becomes the cause beneath the option's name.
      if (!seconds) return fail(RunError("--start", std::move(seconds.error())));
      options.start_seconds = *seconds;
    } else if (argument == "--batch") {
      if (!has_value) return fail(RunError("--batch needs a value"));
      auto batch = parse_unsigned(arguments[++i]);
      if (!batch) return fail(RunError("--batch", std::move(batch.error())));
      options.batch_size = *batch;
    } else if (argument == "--provider") {
      if (!has_value) return fail(RunError("unknown provider None"));
      const std::string& value = arguments[++i];
      if (value == "cpu") {
        options.provider = Provider::kCpu;
      } else if (value == "cuda") {
        options.provider = Provider::kCuda;
      } else {
        return fail(RunError("unknown provider Some(" + debug_quoted(value) + ")"));
      }
    } else if (audio_file || argument.starts_with("--")) {
      // A second audio file ends here as well as an unknown option.
      return fail(RunError("unexpected argument " + argument));
    } else {
      // A name with a single leading dash, such as -x, is taken as the file, since only two dashes
      // mark an option.
      audio_file = argument;
    }
  }

  // With several missing, only the first in this order is reported.
  if (!model_dir) return fail(RunError("--model is required"));
  if (!ffmpeg_program) return fail(RunError("--ffmpeg is required"));
  if (!audio_file) return fail(RunError("an audio file is required"));
  options.model_dir = std::move(*model_dir);
  options.ffmpeg_program = std::move(*ffmpeg_program);
  options.audio_file = std::move(*audio_file);
  return options;
}
