// Loads a model under the exit guard the way the driver does, so the guard is
// tested in a process of its own.
//   exit_guard_probe load DIR      guarded load; the error report and status 1 on failure,
//                                  status 0 on success
//   exit_guard_probe exit STATUS   _Exit(STATUS) after a guard has come and gone
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "asr/recognizer.h"
#include "engine_exit_guard.h"

namespace {

std::string report_line(const RunError& error) { return "error: " + error.text() + "\n"; }

int load(const std::string& model_dir) {
  Result<Recognizer> recognizer = [&] {
    const EngineExitGuard guard(report_line(model_load_error(model_dir)));
    return create_recognizer(model_dir, Provider::Cpu, {1, 1}, 1);
  }();
  if (recognizer) return 0;
  const std::string line = report_line(recognizer.error());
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
