#include "run.h"

#include "asr/decode_schedule.h"
#include "available_processors.h"
#include "load_model.h"
#include "options.h"
#include "thread_plan.h"
#include "transcribe.h"

Status run(std::span<const std::string> arguments) {
  auto options = parse_options(arguments);
  if (!options) return fail(std::move(options.error()));

  const ThreadPlan plan = plan_threads(options->provider, [] { return available_processors(); });
  auto recognizer = load_model(options->model_dir, options->provider, plan.engine_threads);
  if (!recognizer) return fail(std::move(recognizer.error()));
  Status result =
      transcribe_file(*options, *recognizer, decode_schedule(plan.workers, options->batch_size));
  destroy_recognizer(std::move(*recognizer));
  return result;
}
