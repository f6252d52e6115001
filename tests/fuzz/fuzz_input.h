// Typed values read off the front of a fuzzer's input. Running out gives
// zero bytes and empty texts, so every input is a usable case. One input at a
// time; a plain value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }

  std::string_view bytes(size_t n) {
    const std::string_view taken = rest_.substr(0, std::min(n, rest_.size()));
    rest_.remove_prefix(taken.size());
    return taken;
  }

  uint8_t byte() { return raw<uint8_t>(); }

  // sizeof(T) bytes as the object representation of a T (all bit patterns
  // of the arithmetic types used here are values, NaNs included).
  template <class T>
  T raw() {
    unsigned char storage[sizeof(T)] = {};
    const std::string_view taken = bytes(sizeof(T));
    // An empty input's view may hold no pointer at all, which memcpy must not get.
    if (!taken.empty()) std::memcpy(storage, taken.data(), taken.size());
    T value;
    std::memcpy(&value, storage, sizeof(T));
    return value;
  }

  // A text of up to 255 bytes, its length in the byte before it.
  std::string_view text() { return bytes(byte()); }

  std::string_view rest() { return bytes(rest_.size()); }

 private:
  std::string_view rest_;
};
