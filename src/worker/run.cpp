#include "run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "audio/ffmpeg_input.h"
#include "available_processors.h"
#include "engine_exit_guard.h"
#include "json.h"
#include "output_lines.h"
#include "thread_plan.h"
#include "transcription.h"

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, which is fd since the lower ones are open.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // No mallopt: the C library's adaptive mmap and trim thresholds did as well
  // as fixed ones on every bench model, and better on a deep one
  // (bench/README.md).
}

Result<Recognizer> load_model(const std::string& model_dir, Provider provider,
                              uint64_t engine_threads) {
  const EngineExitGuard guard(error_report(model_load_error(model_dir)));
  return create_recognizer(model_dir, provider, engine_threads);
}

Status transcribe_file(const Options& options, const Recognizer& recognizer,
                       DecodeSchedule schedule, FILE* out) {
  if (Status ready = write_json_line(JsonValue::object().set("ready", JsonValue(true)), out);
      !ready) {
    return ready;
  }
  Result<Transcription> transcription =
      Transcription::create(recognizer, schedule, options.start_seconds, out);
  if (!transcription) return fail(std::move(transcription.error()));
  Result<FfmpegInput> input =
      FfmpegInput::start(options.ffmpeg_program, options.audio_file, options.start_seconds);
  if (!input) return fail(std::move(input.error()));
  return transcription->run(*input);
}

Status run(std::span<const std::string> arguments) {
  Result<Options> options = parse_options(arguments);
  if (!options) return fail(std::move(options.error()));
  const ThreadPlan plan =
      plan_threads(options->provider, options->batch_size, [] { return available_processors(); });
  const Result<Recognizer> recognizer =
      load_model(options->model_dir, options->provider, plan.engine_threads);
  if (!recognizer) return fail(recognizer.error());
  return transcribe_file(*options, *recognizer, plan.decoding);
}
