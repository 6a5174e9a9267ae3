/*
 * Converts between UTF-8 and UTF-16 through a temporary ICU string.
 */
#include "platform/audio/pulse/utf16.hpp"

#include <unicode/unistr.h>

namespace platform::audio::pulse {

std::u16string to_utf16(std::string_view s) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // Copies the units out, since the buffer belongs to `u`; length() counts UTF-16 units, so a
  // surrogate pair is two.
  return std::u16string(u.getBuffer(), u.getBuffer() + u.length());
}

std::string to_utf8(std::u16string_view s) {
  const icu::UnicodeString u(s.data(), static_cast<int32_t>(s.size()));
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace platform::audio::pulse
