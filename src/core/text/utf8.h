// UTF-8 helpers shared by the audio and recognition code. Pure functions.
#pragma once

#include <string>
#include <string_view>

// The text with every invalid UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal invalid subpart (as WHATWG decoders do).
std::string lossy_utf8(std::string_view bytes);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The valid UTF-8 text without White_Space characters at its start.
std::string_view trim_leading_white_space(std::string_view text);

// The valid UTF-8 text without White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);
