// The one report of a failed run on standard error. Pure function; any thread.
#pragma once

#include <string>

#include "run_error.h"

// "error: ", the message and each cause, and one line feed.
[[nodiscard]] std::string error_report(const RunError& error);
