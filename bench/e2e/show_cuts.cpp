// Where the worker's cutter puts its windows in a file of raw 16 kHz s16le
// samples: one JSON line per window, {"end":E,"start":S} in seconds, so that
// the speech benchmark can tell cuts in a pause from cuts inside a sentence
// by the same code that decides them in the worker.
//
//   show_cuts SAMPLES.s16le

#include <cstdio>
#include <string>

#include "cut_file.h"
#include "json.h"
#include "output_lines.h"
#include "run.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("error: expected 1 argument\nusage: show_cuts SAMPLES.s16le\n", stderr);
    return 1;
  }
  const Result<std::vector<Window>> windows = cut_file(argv[1]);
  if (!windows) {
    const std::string report = error_report(windows.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  for (const Window& window : *windows) {
    const Status written = write_json_line(
        JsonValue::object().set("start", window.start).set("end", window_end_seconds(window)));
    if (!written) return 1;
  }
  return 0;
}
