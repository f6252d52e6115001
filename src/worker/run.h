// The run sequence of the program. Called once by main on the main thread.
#pragma once

#include <span>
#include <string>

#include "run_error.h"

// The arguments after the program name. Returns the run's first error; writes
// nothing to standard error.
[[nodiscard]] Status run(std::span<const std::string> arguments);
