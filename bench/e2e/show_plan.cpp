// The worker's thread plan for the processors this process may use and the
// --batch value BATCH (default 1), as one JSON line:
// {"available":N,"engine_threads":E,"windows_per_call":C,"windows_per_group":G,"workers":W}.
//
//   show_plan [BATCH]
#include <cstdio>

#include "available_processors.h"
#include "bench_input.h"
#include "json.h"
#include "output_lines.h"
#include "thread_plan.h"

int main(int argc, char** argv) {
  const std::optional<uint64_t> batch = argc > 1 ? read_count(argv[1]) : 1;
  if (argc > 2 || !batch) {
    std::fputs("usage: show_plan [BATCH]\n", stderr);
    return 1;
  }
  const std::optional<uint64_t> available = available_processors();
  const ThreadPlan plan = plan_threads(Provider::kCpu, *batch, [&] { return available; });
  JsonValue line =
      JsonValue::object()
          .set("workers", static_cast<double>(plan.decoding.workers))
          .set("windows_per_call", static_cast<double>(plan.decoding.windows_per_call))
          .set("windows_per_group", static_cast<double>(plan.decoding.windows_per_group))
          .set("engine_threads", static_cast<double>(plan.engine_threads));
  if (available) line.set("available", static_cast<double>(*available));
  return write_json_line(line) ? 0 : 1;
}
