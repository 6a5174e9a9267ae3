#pragma once

#include <string>
#include <string_view>

namespace platform::audio::pulse {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string to_utf16(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(std::u16string_view s);

}  // namespace platform::audio::pulse
