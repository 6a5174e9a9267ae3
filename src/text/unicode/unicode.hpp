#pragma once
// Text helpers of the settings rules: Unicode White_Space trimming and
// collapsing, cuts by code points, case-insensitive keys by the full
// lower-case mapping, and the Unicode alphanumeric test.
//
// Inputs are UTF-8; a byte that does not start a valid sequence counts as
// one character and is kept as it is.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/unicode/text.hpp"
#include "platform/unicode/utf8.hpp"

namespace vocarin::settings {

// White_Space and the trim by it, shared with the layers below
// (platform/unicode/text.hpp).
using platform::unicode::is_white_space;
using platform::unicode::trim_white_space;

// Splits at runs of White_Space and joins the non-empty pieces with one
// space (U+0020).
std::string collapse_white_space(std::string_view text);

// The first `count` code points of `text`.
std::string cut_code_points(std::string_view text, std::size_t count);

// Number of code points of `text`.
std::size_t count_code_points(std::string_view text);

// The case-insensitive key by the full lower-case mapping (shared).
using platform::unicode::lower_case_key;

// Alphabetic, or general category Nd, Nl or No.
bool is_unicode_alphanumeric(char32_t c);

// The Alphabetic property ("letter" in the text rules).
bool is_alphabetic(char32_t c);

// The Uppercase and Lowercase properties.
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);

// The full upper-case mapping of one character in the root locale, as UTF-8
// (it may be several characters: U+0149 becomes U+02BC U+004E).
std::string upper_case_mapping(char32_t c);

// One decoded character of a UTF-8 text (shared).
using platform::unicode::DecodedChar;
using platform::unicode::decode_utf8_at;

// Appends the UTF-8 form of `c` (U+FFFD for a surrogate or a value above
// U+10FFFF).
using platform::unicode::append_utf8;

}  // namespace vocarin::settings
