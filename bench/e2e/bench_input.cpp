#include "bench_input.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>

#include "audio/sample_reader.h"
#include "audio/window_cutter.h"
#include "number_readers.h"
#include "process/descriptors.h"

Result<std::vector<Window>> cut_file(const char* path) {
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(RunError(std::string("open ") + path, RunError::system(errno)));
  WindowCutter cutter(0.0);
  SampleReader reader;
  std::vector<Window> windows;
  for (;;) {
    Result<SampleChunk> chunk = reader.read(fd.get());
    if (!chunk) return fail(RunError(std::string("read ") + path, std::move(chunk.error())));
    if (!*chunk) break;
    for (Window& window : cutter.push(**chunk)) windows.push_back(std::move(window));
  }
  if (std::optional<Window> last = cutter.finish()) windows.push_back(std::move(*last));
  return windows;
}

std::optional<uint64_t> read_count(std::string_view text) {
  const Result<uint64_t> value = parse_unsigned(text);
  if (!value || *value == 0) return std::nullopt;
  return *value;
}
