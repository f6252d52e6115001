/*
 * Writes JSON lines to a stdio stream and turns failures into system errors. The transcript writer
 * only builds a value and passes it to the general writer, which formats the whole text before it
 * takes the lock.
 */
#include "output_lines.h"

#include <cerrno>
#include <string>

namespace {

// Holds a stream's lock for one line.
class StreamLock {
 public:
  explicit StreamLock(FILE* stream) : stream_(stream) { flockfile(stream_); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;
  ~StreamLock() { funlockfile(stream_); }

 private:
  FILE* stream_;
};

// A failed stdio call may leave errno at 0; EIO then stands in, so the error never carries a
// success code.
RunError last_system_error() { return RunError::system(errno != 0 ? errno : EIO); }

}  // namespace

Status write_json_line(const JsonValue& value, FILE* out) {
  std::string line = value.text();
  line += '\n';
  const StreamLock lock(out);
  // Cleared so that a value left by an earlier call is not reported.
  errno = 0;
  if (fwrite_unlocked(line.data(), 1, line.size(), out) != line.size()) {
    return fail(last_system_error());
  }
  if (fflush_unlocked(out) != 0) return fail(last_system_error());
  return {};
}

Status write_transcript_line(double end, const std::vector<Word>& words, FILE* out) {
  JsonValue list = JsonValue::array();
  for (const Word& word : words) {
    list.push(
        JsonValue::object().set("end", word.end).set("start", word.start).set("text", word.text));
  }
  return write_json_line(JsonValue::object().set("end", end).set("words", std::move(list)), out);
}
