/*
 * Walks UTF-8 text one decoded character at a time to collapse, cut and count it, and asks ICU for
 * character properties and upper-case forms. The walks advance by the decoded size, so a cut never
 * splits a valid sequence.
 */
#include "text/unicode/unicode.hpp"

#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace vocarin::settings {

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    DecodedChar d = decode_utf8_at(text, i);
    if (is_white_space(d.c)) {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing runs leave nothing behind.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      // Copies the source bytes, not the decoded character, so an invalid byte does not turn into
      // U+FFFD.
      out.append(text.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string cut_code_points(std::string_view text, std::size_t count) {
  // Every code point takes at least one byte.
  if (text.size() <= count) return std::string(text);
  std::size_t i = 0;
  // The size test matters when bytes outnumber `count` but characters do not: "яя" cut to 3 has 4
  // bytes and ends after two steps.
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += decode_utf8_at(text, i).size;
  return std::string(text.substr(0, i));
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_utf8_at(text, i).size;
  return n;
}

bool is_unicode_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(cp);
  // Digits such as 7 and signs such as ½ are not alphabetic and pass only by their category.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_uppercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lowercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

std::string upper_case_mapping(char32_t c) {
  UChar source[2];
  int32_t source_length = 0;
  UBool error = false;
  U16_APPEND(source, source_length, 2, static_cast<UChar32>(c), error);
  std::string out;
  // Set for a value above U+10FFFF, which append_utf8 then writes as U+FFFD.
  if (error) {
    append_utf8(out, c);
    return out;
  }
  // No full mapping in Unicode is longer than three characters.
  UChar upper[16];
  UErrorCode status = U_ZERO_ERROR;
  // The string function is used because ICU's single-character mapping cannot turn ß into SS. The
  // loop below goes by the returned length and needs no terminator.
  const int32_t upper_length = u_strToUpper(upper, 16, source, source_length, "", &status);
  if (U_FAILURE(status)) {
    append_utf8(out, c);
    return out;
  }
  for (int32_t i = 0; i < upper_length;) {
    UChar32 u;
    U16_NEXT(upper, i, upper_length, u);
    append_utf8(out, static_cast<char32_t>(u));
  }
  return out;
}

}  // namespace vocarin::settings
