// The Unicode text helpers that the layers below the application share with
// it: White_Space, the trim by it, the case-insensitive key by the full
// lower-case mapping (ICU), and one-character UTF-8 decoding. The
// application's own text rules build on these (src/text/unicode).
//
// Inputs are UTF-8; a byte that does not start a valid sequence counts as
// one character and is kept as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::unicode {

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Removes White_Space characters at both ends.
std::string trim_white_space(std::string_view text);

// The full Unicode lower-case mapping of the whole text (final sigma
// included, no locale tailoring); two texts are equal case-insensitively
// when their keys are equal byte for byte.
std::string lower_case_key(std::string_view text);

// One decoded character of a UTF-8 text.
struct DecodedChar {
  char32_t c;        // the code point, or U+FFFD for a stray byte
  std::size_t size;  // bytes it takes (1 for a stray byte)
};

// Decodes the character that starts at byte `i` (i < text.size()).
DecodedChar decode_utf8_at(std::string_view text, std::size_t i);

}  // namespace platform::unicode
