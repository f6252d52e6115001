// The engine's execution provider. Plain value.
#pragma once

#include <string_view>

enum class Provider { kCpu, kCuda };

// The text the engine reads: "cpu" or "cuda".
constexpr std::string_view provider_text(Provider provider) {
  return provider == Provider::kCuda ? "cuda" : "cpu";
}
