// WebVTT: the header, then cues whose text escapes '&', '<' and '>' (so
// that no "-->" is left in it), with the words' own start times inside on
// request. Pure functions; any thread.
#pragma once

#include <string>

#include "cue.h"

void append_vtt_header(std::string& out);

// With word_times, each word after the first that starts inside the cue is
// preceded by its start (<00:00:01.200>), for players that show each word as
// it is spoken.
void append_vtt_cue(std::string& out, const Cue& cue, bool word_times);
