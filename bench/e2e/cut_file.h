// Every window of a file of raw 16 kHz s16le samples, cut exactly as the
// worker cuts them: read as the worker reads its ffmpeg, through its cutter.
#pragma once

#include <vector>

#include "audio/window.h"
#include "run_error.h"

Result<std::vector<Window>> cut_file(const char* path);
