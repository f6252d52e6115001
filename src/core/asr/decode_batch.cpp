/*
 * Gives each window its own engine stream, feeds it the samples, decodes, and then reads the
 * words, passing on the window's start. A single window takes the single-stream call; several
 * share one call over an array of handles.
 */
#include "asr/decode_batch.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "asr/engine_result.h"
#include "asr/engine_stream.h"
#include "asr/words.h"

namespace {

std::vector<Word> read_window(const Recognizer& recognizer, const EngineStream& stream,
                              const Window& window) {
  return words_from_result(read_result(recognizer.engine(), stream.handle()), window.start);
}

std::vector<Word> decode_alone(const Recognizer& recognizer, const Window& window) {
  const EngineStream stream(recognizer);
  stream.accept(window);
  recognizer.engine().decode_stream(recognizer.handle(), stream.handle());
  return read_window(recognizer, stream, window);
}

std::vector<Word> decode_together(const Recognizer& recognizer, std::span<const Window> batch) {
  std::vector<EngineStream> streams;
  // Reserved in full, so adding a stream does not move the ones before it.
  streams.reserve(batch.size());
  std::vector<const SherpaOnnxOfflineStream*> handles;
  handles.reserve(batch.size());
  for (const Window& window : batch) {
    streams.emplace_back(recognizer).accept(window);
    // Streams are made in batch order, so streams[i] belongs to batch[i] when the results are
    // read. The handles are borrowed from streams, which must stay alive through the engine call.
    handles.push_back(streams.back().handle());
  }
  // The cast keeps the count exact only within 32 bits, a limit the caller has to respect.
  recognizer.engine().decode_streams(recognizer.handle(), handles.data(),
                                     static_cast<int32_t>(handles.size()));
  std::vector<Word> words;
  for (size_t i = 0; i < batch.size(); ++i) {
    std::vector<Word> own = read_window(recognizer, streams[i], batch[i]);
    words.insert(words.end(), std::make_move_iterator(own.begin()),
                 std::make_move_iterator(own.end()));
  }
  // The streams go only now, once every window of the batch has been read.
  return words;
}

}  // namespace

std::vector<Word> decode_batch(const Recognizer& recognizer, std::span<const Window> batch) {
  if (batch.size() == 1) return decode_alone(recognizer, batch.front());
  return decode_together(recognizer, batch);
}
