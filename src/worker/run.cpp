#include "run.h"

#include "asr/group_decoder.h"
#include "asr/recognizer.h"
#include "audio/stream_audio.h"
#include "available_processors.h"
#include "engine_exit_guard.h"
#include "json.h"
#include "options.h"
#include "output_lines.h"
#include "process/event_fd.h"
#include "thread_plan.h"
#include "transcribe.h"
#include "window_groups.h"

namespace {

Status write_ready_line() {
  return write_json_line(JsonValue::object().set("ready", JsonValue(true)));
}

// Everything after the model is loaded; the recognizer outlives all of it,
// and the decoder's threads are joined before it returns.
Status transcribe_file(const Options& options, const Recognizer& recognizer,
                       DecodeSchedule schedule) {
  if (Status ready = write_ready_line(); !ready) return ready;
  Result<UniqueFd> decoded = create_event_fd();
  if (!decoded) return fail(std::move(decoded.error()));
  GroupDecoder decoder(recognizer, schedule, std::move(*decoded));
  PendingWindows pending(decoder, schedule, options.start_seconds);
  Status streamed = stream_audio(
      options.ffmpeg_program, options.audio_file, options.start_seconds,
      [&pending](std::span<const float> chunk) { return pending.consume(chunk); },
      pending.read_hooks());
  // After a failure the windows still pending are dropped undecoded.
  if (!streamed) return streamed;
  return pending.finish();
}

}  // namespace

Status run(std::span<const std::string> arguments) {
  auto options = parse_options(arguments);
  if (!options) return fail(std::move(options.error()));

  const ThreadPlan plan = plan_threads(options->provider, [] { return available_processors(); });
  auto recognizer = load_model(options->model_dir, options->provider, plan.engine_threads);
  if (!recognizer) return fail(std::move(recognizer.error()));
  Status result =
      transcribe_file(*options, *recognizer, decode_schedule(plan, options->batch_size));
  destroy_recognizer(std::move(*recognizer));
  return result;
}
