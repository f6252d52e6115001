// The engine's execution provider. Plain value.
#pragma once

#include <string_view>

enum class Provider { Cpu, Cuda };

// The text the engine reads: "cpu" or "cuda".
constexpr std::string_view provider_text(Provider provider) {
  return provider == Provider::Cuda ? "cuda" : "cpu";
}
