// UTF-8 for every reader of text in the project (ffmpeg's messages, the
// engine's results, the transcript lines): repair of invalid bytes, the byte
// tests of the encoding, code points and White_Space trimming. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

// The text with every invalid UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal invalid subpart (as WHATWG decoders do).
std::string lossy_utf8(std::string_view bytes);

// Whether the byte continues a sequence (10xxxxxx) instead of starting one.
bool is_continuation_byte(char byte);

// The length in bytes of the sequence that a lead byte announces, 2 to 4; 1
// for any other byte (ASCII, a continuation or a byte that starts nothing).
size_t announced_length(char lead);

// The code points of the text: its bytes less the continuation bytes.
size_t code_points(std::string_view text);

// Where the last code point of valid, non-empty UTF-8 text starts.
size_t last_code_point_start(std::string_view text);

// The code point at the start of valid, non-empty UTF-8 text; *length gets
// its length in bytes. A sequence cut short by the end takes what is there.
char32_t decode_code_point(std::string_view text, size_t* length);

// The valid UTF-8 text without White_Space characters at its start.
std::string_view trim_leading_white_space(std::string_view text);

// The valid UTF-8 text without White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);
