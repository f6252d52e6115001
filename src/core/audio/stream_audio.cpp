/*
 * Pulls chunks from a reader or from ffmpeg and passes each to the consumer until the stream ends
 * or either side fails.
 */
#include "audio/stream_audio.h"

#include <utility>

namespace {

template <class Read>
Status consume_all(Read read, const ChunkConsumer& consume) {
  for (;;) {
    Result<SampleChunk> chunk = read();
    if (!chunk) return fail(std::move(chunk.error()));
    if (!*chunk) return {};
    if (Status consumed = consume(**chunk); !consumed) return consumed;
  }
}

}  // namespace

Status read_samples(int fd, const ChunkConsumer& consume) {
  SampleReader reader;
  return consume_all([&] { return reader.read(fd); }, consume);
}

Status stream_audio(const std::string& ffmpeg_program, const std::string& audio_file,
                    double start_seconds, const ChunkConsumer& consume) {
  Result<FfmpegInput> input = FfmpegInput::start(ffmpeg_program, audio_file, start_seconds);
  if (!input) return fail(std::move(input.error()));
  Status read = consume_all([&] { return input->read(); }, consume);
  // finish runs after a failed read too, so ffmpeg is stopped and waited for. A failed wait is
  // reported first, then the read's or consumer's error, then ffmpeg's own.
  Result<Status> ended = input->finish(read ? ReadingEnd::kEndOfStream : ReadingEnd::kStopped);
  if (!ended) return fail(std::move(ended.error()));
  if (!read) return read;
  return std::move(*ended);
}
