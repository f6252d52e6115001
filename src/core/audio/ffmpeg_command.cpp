/*
 * Builds the command that ChildProcess::start runs for one input: the argument vector, with the
 * start time as locale-independent text, and the directory to run in, derived from the program's
 * path.
 */
#include "audio/ffmpeg_command.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>

#include "audio/window.h"

// 12.3456 gives "12.346"; 0.0625 is an exact tie and gives "0.062".
std::string format_start_offset(double seconds) {
  if (std::isnan(seconds)) return "NaN";
  if (std::isinf(seconds)) return seconds < 0 ? "-inf" : "inf";
  // to_chars rounds exactly, like printf's "%.3f", but never uses a locale's
  // decimal comma. The largest double takes 309 digits before the point.
  char text[400];
  // A sign, 309 digits, the point and three decimals need 314 characters, so the conversion fits
  // and its error code is not looked at.
  const std::to_chars_result end =
      std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 3);
  return std::string(text, end.ptr);
}

std::vector<std::string> ffmpeg_arguments(const std::string& program, const std::string& audio_file,
                                          double start_seconds) {
  return {program,
          "-nostdin",
          "-hide_banner",
          "-loglevel",
          "error",
          "-ss",
          format_start_offset(start_seconds),
          "-i",
          audio_file,
          "-vn",
          "-ac",
          "1",
          "-ar",
          std::to_string(kSamplesPerSecond),
          "-f",
          "s16le",
          "pipe:1"};
}

std::string directory_part(std::string_view path) {
  const auto trim_slashes = [](std::string_view p) {
    while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
    return p;
  };
  // "/usr//bin/" is trimmed to "/usr//bin", cut at its last slash to "/usr/", and trimmed again to
  // "/usr".
  path = trim_slashes(path);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return "";
  if (slash == 0) return "/";
  return std::string(trim_slashes(path.substr(0, slash)));
}

std::string ffmpeg_working_directory(const std::string& program) {
  std::string directory = directory_part(program);
  struct stat status;
  // An empty result makes the child skip its change of directory.
  if (directory.empty() || ::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return "";
  }
  return directory;
}

ChildCommand ffmpeg_command(const std::string& program, const std::string& audio_file,
                            double start_seconds) {
  return ChildCommand{program, ffmpeg_arguments(program, audio_file, start_seconds),
                      ffmpeg_working_directory(program)};
}
