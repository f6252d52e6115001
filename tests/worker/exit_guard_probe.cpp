// Loads a model with the driver's guarded load, so the guard is tested in a
// process of its own.
//   exit_guard_probe load DIR      guarded load; the error report and status 1 on failure,
//                                  status 0 on success
//   exit_guard_probe exit STATUS   _Exit(STATUS) after a guard has come and gone
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "engine_exit_guard.h"
#include "run.h"

namespace {

int load(const std::string& model_dir) {
  const Result<Recognizer> recognizer = load_model(model_dir, Provider::kCpu, 1);
  if (recognizer) return 0;
  const std::string line = error_report(recognizer.error());
  return ::write(STDERR_FILENO, line.data(), line.size()) < 0 ? 2 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  if (mode == "load") return load(argv[2]);
  if (mode == "exit") {
    { const EngineExitGuard guard("error: the guard was left armed\n"); }
    std::_Exit(std::atoi(argv[2]));
  }
  return 2;
}
