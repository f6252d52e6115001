#include "asr/decode_windows.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <span>
#include <thread>
#include <utility>

#include "asr/engine_result.h"
#include "asr/words.h"

namespace {

// One engine stream, destroyed with its owner.
class Stream {
 public:
  explicit Stream(const Recognizer& recognizer)
      : engine_(&recognizer.engine()), handle_(engine_->create_stream(recognizer.handle())) {}
  Stream(Stream&& other) noexcept
      : engine_(other.engine_), handle_(std::exchange(other.handle_, nullptr)) {}
  Stream& operator=(Stream&&) = delete;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (handle_ != nullptr) engine_->destroy_stream(handle_);
  }

  const SherpaOnnxOfflineStream* handle() const { return handle_; }

  void accept(const Window& window) const {
    // A window is at most 30 s long, far within the engine's 32-bit count.
    engine_->accept_waveform(handle_, static_cast<int32_t>(kSamplesPerSecond),
                             window.samples.data(), static_cast<int32_t>(window.samples.size()));
  }

 private:
  const EngineFunctions* engine_;
  const SherpaOnnxOfflineStream* handle_;
};

void append(std::vector<Word>& to, std::vector<Word>&& words) {
  to.insert(to.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
}

std::vector<Word> read_window(const Recognizer& recognizer, const Stream& stream,
                              const Window& window) {
  return words_from_result(read_result(recognizer.engine(), stream.handle()), window.start);
}

std::vector<Word> decode_together(const Recognizer& recognizer, std::span<const Window> batch) {
  std::vector<Stream> streams;
  streams.reserve(batch.size());
  std::vector<const SherpaOnnxOfflineStream*> handles;
  handles.reserve(batch.size());
  for (const Window& window : batch) {
    streams.emplace_back(recognizer).accept(window);
    handles.push_back(streams.back().handle());
  }
  recognizer.engine().decode_streams(recognizer.handle(), handles.data(),
                                     static_cast<int32_t>(handles.size()));
  std::vector<Word> words;
  for (size_t i = 0; i < batch.size(); ++i)
    append(words, read_window(recognizer, streams[i], batch[i]));
  // The streams go only now, once every window of the batch has been read.
  return words;
}

std::vector<Word> decode_sequential(const Recognizer& recognizer, uint64_t batch_size,
                                    const std::vector<Window>& windows) {
  const uint64_t batch = engine_batch_size(batch_size);
  const std::span<const Window> all(windows);
  std::vector<Word> words;
  for (size_t first = 0; first < all.size(); first += batch) {
    append(words, decode_batch(recognizer,
                               all.subspan(first, std::min<uint64_t>(batch, all.size() - first))));
  }
  return words;
}

std::vector<Word> decode_parallel(const Recognizer& recognizer, uint64_t workers,
                                  const std::vector<Window>& windows) {
  const size_t thread_count = std::min<uint64_t>(windows.size(), workers);
  std::atomic<size_t> next{0};
  // Slot i is written only by the worker that took window i and read only
  // after every worker has been joined, so the slots keep the window order.
  std::vector<std::vector<Word>> window_words(windows.size());
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  for (size_t k = 0; k < thread_count; ++k) {
    threads.emplace_back([&recognizer, &windows, &next, &window_words] {
      // Relaxed suffices: the counter only hands out distinct indices, and
      // the windows were complete before the threads started.
      while (true) {
        const size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= windows.size()) break;
        window_words[i] = decode_window(recognizer, windows[i]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<Word> words;
  for (std::vector<Word>& own : window_words) append(words, std::move(own));
  return words;
}

}  // namespace

uint64_t engine_batch_size(uint64_t batch) {
  // The engine counts streams in 32 bits; a larger batch could never fill anyway.
  return std::clamp<uint64_t>(batch, 1, std::numeric_limits<int32_t>::max());
}

std::vector<Word> decode_window(const Recognizer& recognizer, const Window& window) {
  const Stream stream(recognizer);
  stream.accept(window);
  recognizer.engine().decode_stream(recognizer.handle(), stream.handle());
  return read_window(recognizer, stream, window);
}

std::vector<Word> decode_batch(const Recognizer& recognizer, std::span<const Window> batch) {
  if (batch.size() == 1) return decode_window(recognizer, batch.front());
  return decode_together(recognizer, batch);
}

std::vector<Word> decode_windows(const Recognizer& recognizer, DecodeSchedule schedule,
                                 const std::vector<Window>& windows) {
  if (windows.empty()) return {};
  if (schedule.workers < 2) return decode_sequential(recognizer, schedule.batch, windows);
  return decode_parallel(recognizer, schedule.workers, windows);
}
