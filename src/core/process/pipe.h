// A pipe as the owners of its two ends, both opened close-on-exec.
// Plain owner; whichever thread holds an end may use and release it.
#pragma once

#include "process/unique_fd.h"
#include "run_error.h"

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;

  [[nodiscard]] static Result<Pipe> create();
};
