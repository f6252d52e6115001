// The run's one loop, from ffmpeg's samples to the transcript lines: windows
// cut from the samples and handed to the decoder as soon as they are cut,
// each group's line written, in group order, as soon as the group is
// decoded. Main thread only; the decoder's threads have ended when a
// Transcription is destroyed.
#pragma once

#include <cstdio>

#include "asr/decode_schedule.h"
#include "asr/group_decoder.h"
#include "asr/recognizer.h"
#include "audio/sample_input.h"
#include "audio/window_cutter.h"
#include "process/descriptors.h"
#include "run_error.h"

class Transcription {
 public:
  // groups_done is the eventfd that the decoder signals when a group is done.
  Transcription(const Recognizer& recognizer, DecodeSchedule schedule, EventFd groups_done,
                double start_seconds, FILE* out);

  // Waits for samples and for decoded groups, the groups first, until the
  // samples end or the run fails: cuts windows from the samples and hands
  // them to the decoder, and writes each group's line once it and those
  // before it are decoded. While two closed groups are held it waits for
  // decoded groups only. Then finishes the input: after the end of the
  // samples the last, shorter window joins the last group and every group
  // is written; after the input's or a read's failure the closed groups are
  // written, the one still filling is dropped, and the failure follows. A
  // failed line write ends the run at once. A failed finish (waiting for
  // ffmpeg) is the run's error, whatever comes after it. Once.
  [[nodiscard]] Status run(SampleInput& input);

 private:
  // Why reading ended: the samples ended (no failure), or a wait, a read or
  // a line write failed.
  struct ReadingOutcome {
    Status failure;
    bool write_failed = false;
  };

  ReadingOutcome read_to_end(SampleInput& input);
  Status finish(SampleInput& input, ReadingOutcome reading);
  Status write_done();
  Status write_closed();

  EventFd groups_done_;  // before the decoder, whose threads signal it until they are joined
  GroupDecoder decoder_;
  WindowCutter cutter_;
  FILE* out_;
};
