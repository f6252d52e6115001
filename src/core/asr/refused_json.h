// The work-around for the two forms of valid JSON that nlohmann-json refuses,
// so that the result reader loses no window's words to them. Pure function;
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// nlohmann-json refuses two forms of valid JSON: a number too large for a
// double and an escaped UTF-16 surrogate that is not half of a pair. The text
// with each rewritten to a form it reads to the same record, or nothing when
// there is none: such a number becomes 1e308 or -1e308 (as infinite as a
// 32-bit float), such a surrogate \ufffd. parse_result reads through this.
std::optional<std::string> rewrite_refused_json(std::string_view text);
