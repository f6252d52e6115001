#include "run_captions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cue_former.h"
#include "line_reader.h"
#include "process/descriptors.h"
#include "srt_writer.h"
#include "text_writer.h"
#include "transcript_line.h"
#include "vtt_writer.h"

namespace {

// Writes the text whole and empties it.
Status write_out(int fd, std::string& text) {
  if (const int failed = write_all(fd, text); failed != 0) return fail(RunError::system(failed));
  text.clear();
  return {};
}

// The format's writer over the cue former, fed one transcript line at a time.
class CaptionStream {
 public:
  explicit CaptionStream(const CaptionOptions& options)
      : options_(options), former_(options.cues), text_(options.cues.long_pause) {}

  void start(std::string& out) const {
    if (options_.format == CaptionFormat::kVtt) append_vtt_header(out);
  }

  void add(TranscriptLine line, std::string& out) {
    if (options_.format == CaptionFormat::kText) {
      text_.append_line(out, line.words);
      return;
    }
    for (TimedWord& word : line.words) former_.add(std::move(word), cues_);
    // Comes after the line's own words have been added. An end of null gives the former nothing
    // here.
    if (line.end) former_.no_word_before(*line.end, cues_);
    write_cues(out);
  }

  void finish(std::string& out) {
    former_.finish(cues_);
    write_cues(out);
  }

 private:
  void write_cues(std::string& out) {
    for (const Cue& cue : cues_) {
      if (options_.format == CaptionFormat::kSrt) {
        srt_.append_cue(out, cue);
      } else {
        append_vtt_cue(out, cue, options_.word_times);
      }
    }
    // Emptied after each use, so the next add or finish does not write these cues again.
    cues_.clear();
  }

  // A reference, not a copy: the options must outlive the stream.
  const CaptionOptions& options_;
  CueFormer former_;
  SrtWriter srt_;
  TextWriter text_;
  std::vector<Cue> cues_;
};

// The input's lines through the stream; the error of the first bad line.
Status convert(LineReader& reader, CaptionStream& stream, std::string& out, int out_fd) {
  Millis previous_end = 0;
  for (;;) {
    bool complete = true;
    auto next = reader.next(&complete);
    if (!next) return fail(RunError("read the input", std::move(next.error())));
    if (!*next) return {};
    const std::string_view text = **next;
    const std::string where = "line " + std::to_string(reader.line_number());
    auto line = parse_transcript_line(text, previous_end);
    if (!line) {
      // The writer died mid-line, or the file was cut there.
      if (!complete) return fail(RunError(where, RunError("cut short, with no line feed")));
      return fail(RunError(where, std::move(line.error())));
    }
    if (!line->words.empty()) previous_end = line->words.back().end;
    stream.add(std::move(*line), out);
    if (auto written = write_out(out_fd, out); !written) return written;
  }
}

}  // namespace

Status run_captions(const CaptionOptions& options, int in_fd, int out_fd) {
  CaptionStream stream(options);
  std::string out;
  stream.start(out);
  if (auto written = write_out(out_fd, out); !written) return written;
  LineReader reader(in_fd);
  const Status converted = convert(reader, stream, out, out_fd);
  // What came before a bad line is still written whole.
  stream.finish(out);
  const Status written = write_out(out_fd, out);
  if (!converted) return converted;
  return written;
}

Status run_captions_command(const CaptionOptions& options) {
  if (options.input == "-") return run_captions(options, STDIN_FILENO, STDOUT_FILENO);
  const UniqueFd input(
      retry_interrupted([&] { return ::open(options.input.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!input) return fail(RunError("open " + options.input, RunError::system(errno)));
  return run_captions(options, input.get(), STDOUT_FILENO);
}
