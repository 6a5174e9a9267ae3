#include "platform/unicode/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/wire/utf8.hpp"
#include "platform/unicode/utf16.hpp"
#include "text/unicode/unicode.hpp"

namespace {

struct Case {
  char32_t cp;
  const char* bytes;
};

// The edges of each encoded length, and the values that are not scalar
// values: those must come out as U+FFFD, never as an ill-formed sequence.
constexpr Case kCases[] = {
    {0x7F, "\x7F"},
    {0x80, "\xC2\x80"},
    {0x7FF, "\xDF\xBF"},
    {0x800, "\xE0\xA0\x80"},
    {0xFFFF, "\xEF\xBF\xBF"},
    {0x10000, "\xF0\x90\x80\x80"},
    {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    {0xD800, "\xEF\xBF\xBD"},
    {0xDFFF, "\xEF\xBF\xBD"},
    {0x110000, "\xEF\xBF\xBD"},
};

TEST(AppendUtf8, EncodesEachLengthEdgeAndReplacesNonScalarValues) {
  for (const Case& c : kCases) {
    std::string out = "x";
    platform::unicode::append_utf8(out, c.cp);
    EXPECT_EQ(out, std::string("x") + c.bytes) << std::hex << static_cast<unsigned>(c.cp);
  }
}

TEST(AppendUtf8, TheOtherNamesAreTheSameFunction) {
  EXPECT_EQ(&vocarin::protocol::append_utf8, &platform::unicode::append_utf8);
  EXPECT_EQ(&vocarin::settings::append_utf8, &platform::unicode::append_utf8);
}

TEST(AppendUtf8, ZeroIsOneByte) {
  std::string out;
  platform::unicode::append_utf8(out, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], '\0');
}

}  // namespace
