// One recognised word with its times on the input's time line. Plain value.
#pragma once

#include <string>

struct Word {
  std::string text;  // UTF-8, never empty, never beginning with white space
  double start = 0.0;
  double end = 0.0;
  friend bool operator==(const Word&, const Word&) = default;
};
