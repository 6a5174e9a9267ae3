/*
 * Converts between UTF-8, UTF-16 and Latin-1 without ever failing. Conversions from UTF-8 go
 * through decode_utf8, which yields only valid code points or U+FFFD; conversions to UTF-8 end in
 * append_utf8. Bad input is therefore replaced at the decoding step, and the encoders need no
 * error path.
 */
#include "platform/unicode/utf16.hpp"

#include <vector>

namespace platform::unicode {
namespace {

// The code points of UTF-8 text, each malformed sequence one U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0, min = 0;
    if (c < 0x80) { out.push_back(c); ++i; continue; }
    // C0, C1 and F5 to FF cannot start a valid sequence and fall to the last branch. min is the
    // smallest value that needs this length.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
    else { out.push_back(0xFFFD); ++i; continue; }
    // k counts the bytes accepted so far, including the lead.
    int k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) break;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects cut-off, overlong, too large and surrogate values. E0 80 80 decodes to 0, below
    // 0x800, and becomes one U+FFFD for three bytes. In E2 82 41 the loop stops at k = 2, so 41 is
    // still read as 'A'.
    if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      i += k;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t cp : decode_utf8(text)) {
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // U+1F600 leaves 0xF600 here: the upper ten bits 0x3D give D83D and the lower ten 0x200 give
      // DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  // Each Latin-1 byte is its own code point, so E9 becomes C3 A9.
  for (unsigned char c : bytes) append_utf8(out, c);
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  // Malformed input arrives here as U+FFFD, above 0xFF, and so also turns into '?'.
  for (char32_t cp : decode_utf8(text)) out += cp <= 0xFF ? static_cast<char>(cp) : '?';
  return out;
}

}  // namespace platform::unicode
