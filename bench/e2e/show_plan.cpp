// The worker's thread plan for the processors this process may use, as one
// JSON line: {"available":N,"engine_threads":E,"workers":W}.
#include "available_processors.h"
#include "json.h"
#include "output_lines.h"
#include "thread_plan.h"

int main() {
  const std::optional<uint64_t> available = available_processors();
  const ThreadPlan plan = plan_threads(Provider::kCpu, 1, [&] { return available; });
  JsonValue line = JsonValue::object()
                       .set("workers", static_cast<double>(plan.decoding.workers))
                       .set("engine_threads", static_cast<double>(plan.engine_threads));
  if (available) line.set("available", static_cast<double>(*available));
  return write_json_line(line) ? 0 : 1;
}
