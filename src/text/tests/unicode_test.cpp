/*
 * Checks the character helpers on awkward inputs: mappings that grow, a private-use character and
 * a byte that is not UTF-8.
 */
#include "text/unicode/unicode.hpp"

#include <gtest/gtest.h>

using namespace vocarin::settings;

TEST(TextUnicode, UpperCaseMappingMayGiveSeveralCharacters) {
  EXPECT_EQ(upper_case_mapping(U'я'), "Я");
  EXPECT_EQ(upper_case_mapping(U'ŉ'), "\u02BCN");
  EXPECT_EQ(upper_case_mapping(U'ß'), "SS");
  EXPECT_EQ(upper_case_mapping(U'i'), "I");  // root locale, no Turkish dotted I
  EXPECT_EQ(upper_case_mapping(U'1'), "1");
}

TEST(TextUnicode, Properties) {
  EXPECT_TRUE(is_uppercase(U'Я'));
  EXPECT_FALSE(is_uppercase(U'я'));
  EXPECT_TRUE(is_lowercase(U'я'));
  // A lower-case letter, although no single character is its upper-case form.
  EXPECT_TRUE(is_lowercase(U'ŉ'));
  EXPECT_FALSE(is_lowercase(U'1'));
  EXPECT_TRUE(is_alphabetic(U'ё'));
  EXPECT_TRUE(is_alphabetic(U'中'));
  EXPECT_FALSE(is_alphabetic(U'7'));
  EXPECT_FALSE(is_alphabetic(U'\uE001'));
  EXPECT_TRUE(is_unicode_alphanumeric(U'7'));
}

TEST(TextUnicode, DecodeAndAppend) {
  const std::string text = "я\xFFz";
  EXPECT_EQ(decode_utf8_at(text, 0).c, U'я');
  EXPECT_EQ(decode_utf8_at(text, 0).size, 2u);
  // 0xFF cannot occur in UTF-8, so it reads as U+FFFD over one byte, which lets decoding resume at
  // the z.
  EXPECT_EQ(decode_utf8_at(text, 2).c, U'\uFFFD');
  EXPECT_EQ(decode_utf8_at(text, 2).size, 1u);
  std::string out;
  append_utf8(out, U'\uE000');
  append_utf8(out, U'€');
  EXPECT_EQ(out, "\uE000€");
}
