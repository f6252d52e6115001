// The engine's share of a run, without ffmpeg and without the driver: loads
// the model as the worker does, cuts a file of raw 16 kHz s16le samples with
// the worker's cutter, then decodes the windows in the groups the worker hands
// over, with the same thread plan. Prints one JSON line with the times.
// GROUP replaces the worker's group size (3 x workers x batch), to see what
// waiting for each group's last window costs.
//
//   decode_from_memory MODEL_DIR SAMPLES.s16le [BATCH [GROUP]]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "asr/batch_decoder.h"
#include "asr/recognizer.h"
#include "audio/sample_converter.h"
#include "audio/window_cutter.h"
#include "json.h"
#include "output_lines.h"
#include "thread_plan.h"
#include "unique_fd.h"

namespace {

constexpr size_t kReadBytes = 65536;  // the worker's read size

int usage_error(const std::string& message) {
  std::fprintf(stderr,
               "error: %s\nusage: decode_from_memory MODEL_DIR SAMPLES.s16le [BATCH [GROUP]]\n",
               message.c_str());
  return 1;
}

// Every window of the file, cut exactly as the worker cuts them.
Result<std::vector<Window>> cut_file(const char* path) {
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(RunError(std::string("open ") + path, RunError::system(errno)));
  std::vector<std::byte> bytes(kReadBytes);
  SampleBuffer chunk;
  chunk.reserve(kReadBytes / 2 + 1);
  SampleConverter converter;
  WindowCutter cutter(0.0);
  std::vector<Window> windows;
  for (;;) {
    const ssize_t n = ::read(fd.get(), bytes.data(), bytes.size());
    if (n < 0) return fail(RunError(std::string("read ") + path, RunError::system(errno)));
    if (n == 0) break;
    converter.convert(std::span(bytes.data(), static_cast<size_t>(n)), chunk);
    for (Window& window : cutter.push(chunk)) windows.push_back(std::move(window));
  }
  if (std::optional<Window> last = cutter.finish()) windows.push_back(std::move(*last));
  return windows;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A whole decimal count, at least 1.
std::optional<uint64_t> read_count(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) return usage_error("expected 2 to 4 arguments");
  const std::optional<uint64_t> batch = argc > 3 ? read_count(argv[3]) : 1;
  const std::optional<uint64_t> group_size = argc > 4 ? read_count(argv[4]) : 0;
  if (!batch) return usage_error("bad BATCH");
  if (!group_size) return usage_error("bad GROUP");
  Result<std::vector<Window>> windows = cut_file(argv[2]);
  if (!windows) return usage_error(windows.error().text());

  const ThreadPlan plan = plan_threads(Provider::Cpu, available_processors());
  const auto load_start = std::chrono::steady_clock::now();
  Result<Recognizer> recognizer = create_recognizer(argv[1], Provider::Cpu, plan, *batch);
  if (!recognizer) return usage_error(recognizer.error().text());
  const double load_seconds = seconds_since(load_start);

  // The groups the worker hands over while reading, the last one with the
  // rest; formed before the clock starts, since the worker has them ready too.
  const uint64_t group = *group_size != 0
                             ? *group_size
                             : handoff_threshold(recognizer->workers(), recognizer->batch());
  std::vector<std::vector<Window>> groups;
  for (size_t first = 0; first < windows->size(); first += group) {
    const auto from = windows->begin() + static_cast<std::ptrdiff_t>(first);
    const auto count = std::min<uint64_t>(group, windows->size() - first);
    groups.emplace_back(std::make_move_iterator(from),
                        std::make_move_iterator(from + static_cast<std::ptrdiff_t>(count)));
  }
  size_t words = 0;
  const auto decode_start = std::chrono::steady_clock::now();
  for (const std::vector<Window>& part : groups) words += decode_windows(*recognizer, part).size();
  const double decode_seconds = seconds_since(decode_start);
  destroy_recognizer(std::move(*recognizer));

  const Status written =
      write_json_line(JsonValue::object()
                          .set("load_seconds", load_seconds)
                          .set("decode_seconds", decode_seconds)
                          .set("windows", static_cast<double>(windows->size()))
                          .set("group", static_cast<double>(group))
                          .set("words", static_cast<double>(words))
                          .set("workers", static_cast<double>(plan.workers))
                          .set("engine_threads", static_cast<double>(plan.engine_threads)));
  return written ? 0 : 1;
}
