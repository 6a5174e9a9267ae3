// UTF-8 and UTF-16 for the platform layers, whose Windows shapes speak
// UTF-16 units: invalid input never fails, it becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "platform/unicode/utf8.hpp"

namespace platform::unicode {

// Malformed UTF-8 sequences become U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);
// ISO 8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);
// UTF-8 as ISO 8859-1; characters outside it become '?'.
std::string utf8_to_latin1(std::string_view text);
// Appends one code point as UTF-8 (U+FFFD for a non-scalar value).
using platform::unicode::append_utf8;

}  // namespace platform::unicode
