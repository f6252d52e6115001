#include "run.h"

#include "asr/recognizer.h"
#include "audio/stream_audio.h"
#include "engine_exit_guard.h"
#include "json.h"
#include "options.h"
#include "output_lines.h"
#include "thread_plan.h"
#include "transcribe.h"

namespace {

// The engine ends the process itself on some bad models; the guard turns that
// into the same report a refused model gives.
Result<Recognizer> load_model(const Options& options, ThreadPlan plan) {
  const EngineExitGuard guard("error: " + model_load_error(options.model_dir).text() + "\n");
  return create_recognizer(options.model_dir, options.provider, plan, options.batch_size);
}

Status write_ready_line() {
  return write_json_line(JsonValue::object().set("ready", JsonValue(true)));
}

// Everything after the model is loaded; the recognizer outlives all of it.
Status transcribe_file(const Options& options, const Recognizer& recognizer) {
  if (Status ready = write_ready_line(); !ready) return ready;
  PendingWindows pending(recognizer, options.start_seconds);
  Status streamed =
      stream_audio(options.ffmpeg_program, options.audio_file, options.start_seconds,
                   [&pending](std::span<const float> chunk) { return pending.consume(chunk); });
  // After a failure the windows still pending are dropped undecoded.
  if (!streamed) return streamed;
  return pending.finish();
}

}  // namespace

Status run(std::span<const std::string> arguments) {
  auto options = parse_options(arguments);
  if (!options) return fail(std::move(options.error()));

  // The processor count is not needed for cuda, so it is not asked for.
  const std::optional<uint64_t> available =
      options->provider == Provider::Cpu ? available_processors() : std::nullopt;
  const ThreadPlan plan = plan_threads(options->provider, available);

  auto recognizer = load_model(*options, plan);
  if (!recognizer) return fail(std::move(recognizer.error()));
  Status result = transcribe_file(*options, *recognizer);
  destroy_recognizer(std::move(*recognizer));
  return result;
}
