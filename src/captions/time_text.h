// The times of the caption formats. Pure functions; any thread.
#pragma once

#include <string>

#include "cue.h"
#include "timed_word.h"

// HH:MM:SS<separator>mmm, the hours with two digits or as many as they need
// (100:00:00.000); SRT separates the milliseconds with ',', WebVTT with '.'.
void append_time(std::string& out, Millis time, char separator);

// The cue's start and end, joined by " --> ", and a line feed: the timing
// line of SRT and WebVTT alike.
void append_cue_times(std::string& out, const Cue& cue, char separator);
