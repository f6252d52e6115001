#include <cstdio>
#include <string>
#include <vector>

#include "run.h"

int main(int argc, char** argv) {
  prepare_process();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const Status status = run(arguments);
  if (status) return 0;

  write_error_report(status.error());
  std::fflush(stdout);
  return 1;
}
