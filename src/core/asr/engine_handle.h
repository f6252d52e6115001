// The one owner of an object the engine made: a unique_ptr whose deleter is
// the engine's own destroy function for it, taken from the engine table that
// made it. Move-only; the object goes to that function once, when non-null.
// Which threads may use the object is the engine's rule for its kind.
#pragma once

#include <memory>

template <class T>
using EngineHandle = std::unique_ptr<const T, void (*)(const T*)>;
