// The run's one loop, from ffmpeg's samples to the transcript lines: windows
// cut from the samples and handed to the decoder as soon as they are cut,
// each group's line written, in group order, as soon as the group is
// decoded. Main thread only; the decoder's threads have ended when a
// Transcription is destroyed.
#pragma once

#include <cstdio>
#include <optional>

#include "asr/decode_schedule.h"
#include "asr/group_decoder.h"
#include "asr/recognizer.h"
#include "audio/sample_input.h"
#include "audio/window_cutter.h"
#include "process/descriptors.h"
#include "run_error.h"

class Transcription {
  struct Key {
    explicit Key() = default;
  };

 public:
  // The system error when the eventfd that wakes the loop cannot be made.
  [[nodiscard]] static Result<Transcription> create(const Recognizer& recognizer,
                                                    DecodeSchedule schedule, double start_seconds,
                                                    FILE* out);
  // For create alone, which builds it in place: the decoder's threads hold
  // its address, so it never moves.
  Transcription(Key, const Recognizer& recognizer, DecodeSchedule schedule, EventFd groups_done,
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
  // Why reading ended: no error when the samples ended, else the error of
  // the wait, the read or the line write that failed.
  struct ReadingStop {
    std::optional<RunError> error;
    bool write_failed = false;
  };

  ReadingStop read_to_end(SampleInput& input);
  Status finish(SampleInput& input, ReadingStop reading);
  // The line of each group decoded so far, in order, without waiting.
  Status write_lines_decoded_so_far();
  // Waits for every closed group and writes its line.
  Status wait_and_write_every_closed_group();

  EventFd groups_done_;  // signalled by the decoder's threads, before them so it outlives them
  GroupDecoder decoder_;
  WindowCutter cutter_;
  FILE* out_;
};
