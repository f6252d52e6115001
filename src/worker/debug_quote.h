// Quoting of a user's text for messages, in the style of a debug print: the
// text between double quotes with escapes for what would not show. Pure
// function; any thread.
#pragma once

#include <string>
#include <string_view>

// The text between double quotes; '"' and '\' get a backslash, tab, carriage
// return, line feed and NUL become \t, \r, \n, \0, and other characters that
// do not print become \u{hex}: general category Zs (but the space), Zl, Zp,
// Cc, Cf, Cs, Co and Cn, and the Grapheme_Extend marks, as of Unicode 15.0.0
// (escape_table.h, kept with the source, not the build machine's data).
// Invalid UTF-8 is first replaced by U+FFFD.
std::string debug_quoted(std::string_view text);
