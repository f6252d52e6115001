// The ffmpeg command that decodes one input into raw 16-bit mono samples at
// 16000 Hz on standard output. Pure functions, but for the directory check
// of ffmpeg_working_directory; any thread may call them. Only ffmpeg_command
// is the input's; the pieces it is made of are public for their own tables
// of cases (the offset's rounding, the directory of a program path).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "process/child_process.h"

// Fixed notation with three decimals, rounded from the exact value with ties
// to even; "NaN", "inf" or "-inf" for a value that is not finite.
std::string format_start_offset(double seconds);

// The whole argument vector, the program itself first.
std::vector<std::string> ffmpeg_arguments(const std::string& program, const std::string& audio_file,
                                          double start_seconds);

// The path without its last component: "" for a bare name, "/" for a name
// directly under the root.
std::string directory_part(std::string_view path);

// The directory part of the program path when it names an existing directory
// (symbolic links followed), else "" for the caller's own.
std::string ffmpeg_working_directory(const std::string& program);

ChildCommand ffmpeg_command(const std::string& program, const std::string& audio_file,
                            double start_seconds);
