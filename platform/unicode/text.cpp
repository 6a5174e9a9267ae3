/*
 * Decodes single UTF-8 characters, trims white space and builds lower-case keys with ICU. Trimming
 * walks inward from both ends using the decoder and never changes the bytes it keeps. The key goes
 * from UTF-8 to UTF-16, through the lower-case mapping, and back to UTF-8; if a step fails, the
 * text itself is returned as its key.
 */
#include "platform/unicode/text.hpp"

#include <cstdint>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace platform::unicode {

DecodedChar decode_utf8_at(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  auto at = static_cast<int32_t>(i);
  UChar32 c;
  // U8_NEXT moves at past the character and makes c negative for an ill-formed sequence.
  U8_NEXT(s, at, length, c);
  // The size is 1 however far the macro moved, so the caller resumes at the very next byte and no
  // byte is skipped.
  if (c < 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(at) - i};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    DecodedChar d = decode_utf8_at(text, begin);
    if (!is_white_space(d.c)) break;
    begin += d.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last character starts at most three continuation bytes back.
    std::size_t start = end - 1;
    // For 'a' followed by U+3000 (61 E3 80 80), start goes from 3 back to 1; the decoded size 3
    // then reaches end = 4, and the trim leaves end at 1.
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    DecodedChar d = decode_utf8_at(text, start);
    // Bytes that do not end one valid character are not white space.
    if (start + d.size != end || !is_white_space(d.c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string lower_case_key(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length16 = 0;
  // UTF-16 needs no more units than UTF-8 has bytes; the extra one leaves room for the terminator.
  std::vector<UChar> utf16(text.size() + 1);
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length16, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);

  // Full mappings can grow a text (İ becomes i + U+0307): retry with the
  // size ICU asks for.
  std::vector<UChar> lower(static_cast<std::size_t>(length16) + 8);
  int32_t lower_length = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(),
                                length16, "", &status);
    // On overflow ICU still reports the full length, so the second attempt has the room it needs.
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    lower.resize(static_cast<std::size_t>(lower_length) + 1);
  }
  if (U_FAILURE(status)) return std::string(text);

  // A UTF-16 unit takes at most 3 bytes in UTF-8, and a surrogate pair takes 4 for its two units.
  // For İ the two lower-case units get 2 * 3 + 1 = 7 bytes and use 3.
  std::string out(static_cast<std::size_t>(lower_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(),
                     lower_length, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace platform::unicode
