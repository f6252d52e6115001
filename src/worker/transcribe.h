// One file transcribed once the model is loaded: ffmpeg's samples cut into
// windows, each window handed to the decoder as soon as it is cut, and each
// group's line written, in group order, as soon as the group is decoded.
// Main thread only; the decoder's threads have ended when transcribe_file
// returns.
#pragma once

#include <cstdio>
#include <span>

#include "asr/decode_schedule.h"
#include "asr/group_decoder.h"
#include "asr/recognizer.h"
#include "audio/window_cutter.h"
#include "options.h"
#include "run_error.h"

// The ready line, then the lines of options.audio_file, on out.
[[nodiscard]] Status transcribe_file(const Options& options, const Recognizer& recognizer,
                                     DecodeSchedule schedule, FILE* out = stdout);

// The hand-off between the cutting and the decoder, and the lines it writes.
class PendingWindows {
 public:
  PendingWindows(GroupDecoder& decoder, double start_seconds, FILE* out);

  // The chunk consumer for stream_audio: cuts windows from the chunk and
  // hands them on, then writes the lines of the groups decoded meanwhile (an
  // empty chunk does only that). It waits for the older group while two are
  // closed, so reading never holds more than two.
  [[nodiscard]] Status consume(std::span<const float> chunk);

  // The run's result once reading has ended as streamed says. A failed line
  // write has ended the run already. At the end of the samples the last,
  // shorter window joins the last group and every group is written; after
  // ffmpeg's or a read's failure the closed groups are written, the one still
  // filling is dropped, and the failure follows.
  [[nodiscard]] Status finish(Status streamed);

 private:
  Status write_oldest();
  Status write_done();
  Status write_closed();

  GroupDecoder& decoder_;
  WindowCutter cutter_;
  FILE* out_;
  bool write_failed_ = false;
};
