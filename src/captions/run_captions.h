// The whole conversion: transcript lines in, subtitles out, as they come.
// Runs on the calling thread.
#pragma once

#include "caption_options.h"
#include "run_error.h"

// Reads in_fd to its end and writes to out_fd, after each input line what
// that line completed. On bad input, the cues of the words before it are
// written first, so the output stays a whole file; the error names the line.
[[nodiscard]] Status run_captions(const CaptionOptions& options, int in_fd, int out_fd);

// Opens the input named in the options ("-": standard input) and runs.
[[nodiscard]] Status run_captions_command(const CaptionOptions& options);
