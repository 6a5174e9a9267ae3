// UTF-8 checks and repair shared by the protocol reader and the engine
// wrapper (engine texts are repaired, never refused).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/unicode/utf8.hpp"

namespace vocarin::protocol {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when
// it does not start with one (or is empty).
std::size_t utf8_sequence_length(std::string_view s);

bool utf8_valid(std::string_view s);

// `s` with every maximal invalid subsequence replaced by one U+FFFD.
std::string sanitize_utf8(std::string_view s);

// A C text (null reads as empty) repaired as above.
std::string sanitize_c_text(const char* text);

// Appends the UTF-8 form of a Unicode scalar value (U+FFFD for any other).
using platform::unicode::append_utf8;

}  // namespace vocarin::protocol
