#include "run.h"

#include "options.h"
#include "thread_plan.h"

Status run(std::span<const std::string> arguments) {
  auto options = parse_options(arguments);
  if (!options) return fail(std::move(options.error()));

  // The processor count is not needed for cuda, so it is not asked for.
  const std::optional<uint64_t> available =
      options->provider == Provider::Cpu ? available_processors() : std::nullopt;
  [[maybe_unused]] const ThreadPlan plan = plan_threads(options->provider, available);

  // Later steps go here, each returning its first error: create the recognizer
  // from model_dir, provider, plan and batch_size; write the ready line; create
  // the window cutter and the pending list; stream_audio; the end-of-stream
  // step; destroy the recognizer.
  return {};
}
