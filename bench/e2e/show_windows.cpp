// Where the worker cuts a file of raw 16 kHz s16le samples, so that another
// decoder can be handed the same windows: one JSON line,
// {"windows":[[FIRST,COUNT],...]}, each window's first sample and its count.
//
//   show_windows SAMPLES.s16le
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "audio/window_cutter.h"
#include "bench_input.h"
#include "json.h"
#include "output_lines.h"
#include "run.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: show_windows SAMPLES.s16le\n", stderr);
    return 1;
  }
  const Result<std::vector<Window>> windows = cut_file(argv[1]);
  if (!windows) {
    const std::string report = error_report(windows.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  JsonValue cuts = JsonValue::array();
  for (const Window& window : *windows) {
    cuts.push(JsonValue::array()
                  .push(static_cast<double>(sample_index_at(window.start)))
                  .push(static_cast<double>(window.samples.size())));
  }
  return write_json_line(JsonValue::object().set("windows", std::move(cuts))) ? 0 : 1;
}
