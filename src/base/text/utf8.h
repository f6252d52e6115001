// UTF-8 helpers shared by the audio and recognition code. Pure functions.
#pragma once

#include <string>
#include <string_view>

// The text with every invalid UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal invalid subpart (as WHATWG decoders do).
std::string lossy_utf8(std::string_view bytes);

// The code point at the start of valid, non-empty UTF-8 text; *length gets
// its length in bytes. A sequence cut short by the end takes what is there.
char32_t decode_code_point(std::string_view text, size_t* length);

// The valid UTF-8 text without White_Space characters at its start.
std::string_view trim_leading_white_space(std::string_view text);

// The valid UTF-8 text without White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);
