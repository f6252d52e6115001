// One file transcribed once the model is loaded: ffmpeg's samples cut into
// windows, each window handed to the decoder as soon as it is cut, and each
// group's line written, in group order, as soon as the group is decoded.
// Main thread only; the decoder's threads have ended when transcribe_file
// returns.
#pragma once

#include <cstdio>

#include "asr/decode_schedule.h"
#include "asr/group_decoder.h"
#include "asr/recognizer.h"
#include "audio/sample_input.h"
#include "audio/window_cutter.h"
#include "options.h"
#include "process/descriptors.h"
#include "run_error.h"

// The ready line, then the lines of options.audio_file, on out.
[[nodiscard]] Status transcribe_file(const Options& options, const Recognizer& recognizer,
                                     DecodeSchedule schedule, FILE* out = stdout);

enum class Ready { kSamples, kGroupsDone };

// Blocks until samples can be read or groups_done is signalled, and says
// which, the groups first: lines already decoded go out before more samples
// come in. Takes the signal (drains groups_done) before it returns, so that
// one that comes while the caller writes lines wakes the next wait.
[[nodiscard]] Result<Ready> wait_for_input(int samples_fd, const EventFd& groups_done);

// The run's one loop, from the samples to the lines.
class Transcription {
 public:
  // groups_done is the eventfd that the decoder signals when a group is done.
  Transcription(const Recognizer& recognizer, DecodeSchedule schedule, EventFd groups_done,
                double start_seconds, FILE* out);

  // Waits for samples and for decoded groups, the groups first, until the
  // samples end or the run fails: cuts windows from the samples and hands
  // them to the decoder, and writes each group's line once it and those
  // before it are decoded. It holds a bounded number of closed groups, and
  // waits for the oldest to be decoded before it reads on. Then finishes the
  // input: after the end of the samples the last, shorter window joins the
  // last group and every group is written; after the input's or a read's
  // failure the closed groups are written, the one still filling is
  // dropped, and the failure follows. A failed line write ends the run at
  // once. A failed finish (waiting for ffmpeg) is the run's error, whatever
  // comes after it. Once.
  [[nodiscard]] Status run(SampleInput& input);

 private:
  Status end_reading(SampleInput& input, Status read);
  Status end_on_failed_write(SampleInput& input, Status written);
  Status write_oldest();
  Status write_done();
  Status write_closed();

  EventFd groups_done_;  // before the decoder, whose threads signal it until they are joined
  GroupDecoder decoder_;
  WindowCutter cutter_;
  FILE* out_;
};
