// The engine's share of a run, without ffmpeg and without the driver:
// prepares the process and loads the model as the worker does, cuts a file of
// raw 16 kHz s16le samples with the worker's cutter, then decodes the windows
// with the worker's group decoder and schedule, each group taken back before
// the next one's windows are handed over. Prints one JSON line with the
// times. GROUP replaces the worker's group size (3 x workers x batch): one
// larger than the window count makes all windows one group, as the worker's
// overlap would at best; the worker's own size shows what waiting for each
// group's last window would cost.
// BATCH (default 1) and GROUP are counts of at least 1 in the grammar of the
// worker's --batch value (a leading "+" and leading zeros allowed).
//
//   decode_from_memory MODEL_DIR SAMPLES.s16le [BATCH [GROUP]]

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/decode_schedule.h"
#include "asr/group_decoder.h"
#include "asr/recognizer.h"
#include "available_processors.h"
#include "bench_input.h"
#include "json.h"
#include "loop_wait.h"
#include "output_lines.h"
#include "run.h"
#include "thread_plan.h"

namespace {

int usage_error(const std::string& message) {
  std::fprintf(stderr,
               "error: %s\nusage: decode_from_memory MODEL_DIR SAMPLES.s16le [BATCH [GROUP]]\n",
               message.c_str());
  return 1;
}

// A failure of the run itself, where the arguments were right.
int run_error(const RunError& error) {
  const std::string report = error_report(error);
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // As the worker's main does, so both run in the same process set-up.
  prepare_process();
  if (argc < 3 || argc > 5) return usage_error("expected 2 to 4 arguments");
  const std::optional<uint64_t> batch = argc > 3 ? read_count(argv[3]) : 1;
  const std::optional<uint64_t> group_size = argc > 4 ? read_count(argv[4]) : 0;
  if (!batch) return usage_error("bad BATCH");
  if (!group_size) return usage_error("bad GROUP");
  Result<std::vector<Window>> windows = cut_file(argv[2]);
  if (!windows) return run_error(windows.error());

  const ThreadPlan plan =
      plan_threads(Provider::kCpu, *batch, [] { return available_processors(); });
  DecodeSchedule schedule = plan.decoding;
  if (*group_size != 0) schedule.windows_per_group = *group_size;
  const size_t window_count = windows->size();
  size_t words = 0;
  double load_seconds = 0.0;
  double decode_seconds = 0.0;
  {
    const auto load_start = std::chrono::steady_clock::now();
    const Result<Recognizer> recognizer = load_model(argv[1], Provider::kCpu, plan.engine_threads);
    if (!recognizer) return run_error(recognizer.error());
    load_seconds = seconds_since(load_start);

    const Result<EventFd> groups_done = EventFd::create();
    if (!groups_done) return run_error(groups_done.error());
    const auto decode_start = std::chrono::steady_clock::now();
    {
      GroupDecoder decoder(*recognizer, schedule, [&] { groups_done->signal(); });
      // Each group taken back, waited for as the worker's loop waits, before the next is added.
      const auto take_closed = [&]() -> Status {
        while (decoder.closed_groups() > 0) {
          if (std::optional<DecodedGroup> group = decoder.take_oldest()) {
            words += group->words.size();
          } else if (Result<Wake> wake = wait_for_samples_or_groups(-1, *groups_done); !wake) {
            return fail(std::move(wake.error()));
          }
        }
        return {};
      };
      for (Window& window : *windows) {
        decoder.add(std::move(window));
        if (Status taken = take_closed(); !taken) return run_error(taken.error());
      }
      decoder.close_last_group();
      if (Status taken = take_closed(); !taken) return run_error(taken.error());
    }
    decode_seconds = seconds_since(decode_start);
  }

  const Status written =
      write_json_line(JsonValue::object()
                          .set("load_seconds", load_seconds)
                          .set("decode_seconds", decode_seconds)
                          .set("windows", static_cast<double>(window_count))
                          .set("group", static_cast<double>(schedule.windows_per_group))
                          .set("words", static_cast<double>(words))
                          .set("workers", static_cast<double>(schedule.workers))
                          .set("engine_threads", static_cast<double>(plan.engine_threads)));
  return written ? 0 : 1;
}
