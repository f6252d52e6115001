// The times of the caption formats. Pure function; any thread.
#pragma once

#include <string>

#include "timed_word.h"

// HH:MM:SS<separator>mmm, the hours with two digits or as many as they need
// (100:00:00.000); SRT separates the milliseconds with ',', WebVTT with '.'.
void append_time(std::string& out, Millis time, char separator);
