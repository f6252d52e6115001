/*
 * Frames a RunError's text as one complete, newline-ended report.
 */
#include "error_report.h"

std::string error_report(const RunError& error) { return "error: " + error.text() + "\n"; }
