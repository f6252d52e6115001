/*
 * Arms the exit guard with a prebuilt load report, then creates the recognizer before the guard
 * drops.
 */
#include "load_model.h"

#include "engine_exit_guard.h"
#include "error_report.h"

Result<Recognizer> load_model(const std::string& model_dir, Provider provider,
                              uint64_t engine_threads) {
  const EngineExitGuard guard(error_report(model_load_error(model_dir)));
  return create_recognizer(model_dir, provider, engine_threads);
}
