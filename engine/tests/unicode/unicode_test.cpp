/*
 * Checks the unicode module against fixed inputs: the class table, UTF-8 coding, the byte-level
 * alphabet, the splitters and the pre-tokenizers built on them. A splitter takes code points with
 * a half-open range and returns the position where each piece ends; cut_with turns those positions
 * back into strings, so expectations read as text. Errors are compared by their full message
 * through throw_message, so rewording one in the library fails these tests. The tests share no
 * state and can run in whatever order.
 */
#include "unicode/unicode.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace u = transcribe::unicode;

namespace {

// Only std::invalid_argument is turned into text. An exception of another type escapes and fails
// the test, and a call that does not throw yields a marker that matches none of the expected
// messages.
std::string throw_message(auto&& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no exception)";
}

std::string cp8(std::uint32_t cp) { return u::utf8_encode(cp); }

// Pieces of `text` cut by a splitter, as UTF-8 strings.
std::vector<std::string> cut_with(u::CutList (*split)(std::span<const std::uint32_t>, std::size_t,
                                                      std::size_t),
                                  const std::string& text) {
  auto cps = u::utf8_to_codepoints(text);
  auto cuts = split(cps, 0, cps.size());
  std::vector<std::string> out;
  std::size_t from = 0;
  // A cut is the end of one piece and the start of the next: "it's" gives cuts 2 and 4, hence "it"
  // and "'s". Text after the last cut is dropped, so a splitter that forgets its final cut shows
  // up as a missing piece.
  for (auto c : cuts) {
    std::string piece;
    for (std::size_t i = from; i < c; ++i) piece += cp8(cps[i]);
    out.push_back(piece);
    from = c;
  }
  return out;
}

}  // namespace

TEST(ClassTable, ShapeOfTheCompiledTable) {
  auto t = u::class_table();
  // The exact row count changes with the table's data, so it has to be updated together with a
  // regenerated table.
  ASSERT_EQ(t.size(), 2273u);
  EXPECT_EQ(t.front().first, 0u);
  // The last row is a sentinel: it starts one past the highest code point, 0x10FFFF, and its empty
  // flags close the range before it.
  EXPECT_EQ(t.back().first, 0x110000u);
  EXPECT_EQ(t.back().flags, 0);
  // A row holds until the next one starts, so starts must strictly ascend, and two neighbours with
  // equal flags would mean a run that was not merged.
  for (std::size_t i = 1; i < t.size(); ++i) {
    EXPECT_LT(t[i - 1].first, t[i].first) << i;
    EXPECT_NE(t[i - 1].flags, t[i].flags) << i;
  }
}

TEST(ClassTable, TellingRows) {
  using enum u::CodepointFlag;
  // Many rows sit on a range edge, such as 0xE0001 beside 0xE0002. 0x2EBF0 became a letter in
  // Unicode 15.1, while 0x0897 and 0x1C89 were assigned later, so these three pin the version of
  // the data. Values from 0x110000 up give no flags.
  const struct {
    std::uint32_t cp;
    std::uint16_t flags;
  } rows[] = {
      {0x0000, Other},      {0x0009, Other | WhiteSpace}, {0x0020, Separator | WhiteSpace},
      {0x0021, Punctuation}, {0x0024, Symbol},            {0x0025, Punctuation},
      {0x0030, Number},     {0x003A, Punctuation},       {0x0041, Letter},
      {0x005B, Punctuation}, {0x005E, Symbol},            {0x005F, Punctuation},
      {0x0060, Symbol},     {0x0061, Letter},            {0x007F, Other},
      {0x0085, Other | WhiteSpace}, {0x00A0, Separator | WhiteSpace}, {0x00AA, Letter},
      {0x0300, Mark},       {0x0897, Unassigned},        {0x1C89, Unassigned},
      {0x200B, Other},      {0x2028, Separator | WhiteSpace}, {0x3000, Separator | WhiteSpace},
      {0xD800, Other},      {0xE000, Other},             {0x2EBF0, Letter},
      {0xE0001, Other},     {0xE0002, Unassigned},       {0xE0020, Other},
      {0xE0080, Unassigned}, {0xE0100, Mark},             {0xE01F0, Unassigned},
      {0xF0000, Other},     {0xFFFFE, Unassigned},       {0x100000, Other},
      {0x10FFFE, Unassigned}, {0x110000, 0},              {0xFFFFFFFF, 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(u::codepoint_flags(r.cp), r.flags) << std::hex << "U+" << r.cp;
}

TEST(Utf8, DecodeErrorsAndLaxForms) {
  std::size_t pos = 0;
  // Decoding starts at the lead byte C3, index 1, with no continuation byte left after it.
  EXPECT_EQ(throw_message([&] { pos = 1; u::utf8_decode("a\xC3", pos); }),
            "transcribe::unicode: malformed UTF-8 (2-byte)");
  EXPECT_EQ(throw_message([&] { pos = 0; u::utf8_decode("\x80", pos); }),
            "transcribe::unicode: malformed UTF-8 lead byte");
  EXPECT_EQ(throw_message([&] { pos = 0; u::utf8_decode("\xE2\x82", pos); }),
            "transcribe::unicode: malformed UTF-8 (3-byte)");
  // Four bytes are present here, but the last one, 'x', is no continuation byte; the length alone
  // must not satisfy the decoder.
  EXPECT_EQ(throw_message([&] { pos = 0; u::utf8_decode("\xF0\x9F\x98x", pos); }),
            "transcribe::unicode: malformed UTF-8 (4-byte)");
  EXPECT_EQ(throw_message([&] { pos = 0; u::utf8_decode("\xF8\x80", pos); }),
            "transcribe::unicode: malformed UTF-8 lead byte");

  pos = 0;
  // The decoder does no upper range check: the bits of these bytes add up to 0x100000 + 0x10000.
  // The pre-tokenizer below is what rejects the value.
  EXPECT_EQ(u::utf8_decode("\xF4\x90\x80\x80", pos), 0x110000u);
  EXPECT_EQ(pos, 4u);
  pos = 0;
  EXPECT_EQ(u::utf8_decode(std::string("\xC0\x80", 2), pos), 0u);  // overlong accepted
  EXPECT_EQ(pos, 2u);
  pos = 0;
  EXPECT_EQ(u::utf8_decode("\xED\xA0\x80", pos), 0xD800u);  // surrogate accepted

  EXPECT_EQ(throw_message([] { u::pretokenize_gpt2("\xF4\x90\x80\x80"); }),
            "transcribe::unicode: codepoint out of range");
  EXPECT_EQ(throw_message([] { u::pretokenize_qwen2("ok \xC3"); }),
            "transcribe::unicode: malformed UTF-8 (2-byte)");
}

TEST(Utf8, EncodeDecodeRoundTripAndLengths) {
  // The values sit on both sides of the encoded length steps: 0x7F takes one byte and 0x80 two,
  // 0x7FF two and 0x800 three, 0xFFFF three and 0x10000 four.
  for (std::uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s = u::utf8_encode(cp);
    EXPECT_EQ(static_cast<std::size_t>(u::utf8_len(static_cast<unsigned char>(s[0]))), s.size());
    EXPECT_EQ(u::utf8_to_codepoints(s), std::vector<std::uint32_t>{cp});
  }
  // utf8_len does not validate: a stray continuation byte counts as one byte, and 0xFF as four.
  EXPECT_EQ(u::utf8_len(0x80), 1);
  EXPECT_EQ(u::utf8_len(0xFF), 4);
}

TEST(ByteLevel, AlphabetAndReverseLookup) {
  // Bytes without a visible character take code points from 0x100 upward in byte order: 0x00 to
  // 0x20 become 0x100 to 0x120, 0x7F follows with 0x121, and 0xAD ends the series with 0x143.
  const auto& t = u::unicode_byte_table();
  EXPECT_EQ(t.codepoint[0x20], 0x120u);
  EXPECT_EQ(t.codepoint[0x0A], 0x10Au);
  EXPECT_EQ(t.codepoint[0x00], 0x100u);
  EXPECT_EQ(t.codepoint[0x7F], 0x121u);
  EXPECT_EQ(t.codepoint[0xA0], 0x142u);
  EXPECT_EQ(t.codepoint[0xAD], 0x143u);
  EXPECT_EQ(t.codepoint['A'], std::uint32_t('A'));
  EXPECT_EQ(t.byte_of.size(), 256u);

  EXPECT_EQ(u::byte_of_unicode(cp8(0x120)), 32);
  EXPECT_EQ(u::byte_of_unicode("A"), 65);
  // 0x144 lies one past the last mapped code point. The lookup also gives -1 for more than one
  // character, for none and for malformed UTF-8.
  EXPECT_EQ(u::byte_of_unicode(cp8(0x144)), -1);
  EXPECT_EQ(u::byte_of_unicode("AB"), -1);
  EXPECT_EQ(u::byte_of_unicode(""), -1);
  EXPECT_EQ(u::byte_of_unicode("\xC3"), -1);
}

TEST(Splitters, Examples) {
  using Split = u::CutList (*)(std::span<const std::uint32_t>, std::size_t, std::size_t);
  // The same text recurs under several splitters to show where they part: for seven digits gpt2
  // keeps one piece, qwen2 makes seven and granite cuts after three and six.
  const struct {
    const char* name;
    Split split;
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"gpt2", u::split_gpt2, "Hello world", {"Hello", " world"}},
      {"gpt2", u::split_gpt2, "it's", {"it", "'s"}},
      {"gpt2", u::split_gpt2, "IT'S", {"IT", "'", "S"}},
      {"qwen2", u::split_qwen2, "IT'S", {"IT", "'S"}},
      {"qwen2", u::split_qwen2, "we'LL go", {"we", "'LL", " go"}},
      {"gpt2", u::split_gpt2, "1234567", {"1234567"}},
      {"qwen2", u::split_qwen2, "1234567", {"1", "2", "3", "4", "5", "6", "7"}},
      {"granite", u::split_granite, "1234567", {"123", "456", "7"}},
      {"qwen2", u::split_qwen2, "end!!\nNext", {"end", "!!\n", "Next"}},
      {"granite", u::split_granite, "end!!\nNext", {"end", "!!", "\n", "Next"}},
      {"tekken", u::split_tekken, "HelloWorld", {"Hello", "World"}},
      {"tekken", u::split_tekken, "ABCdef", {"ABCdef"}},
      {"tekken", u::split_tekken, "ABC def", {"ABC", " def"}},
      {"tekken", u::split_tekken, "end!!\nNext", {"end", "!!\n", "Next"}},
      {"tekken", u::split_tekken, "a/b", {"a", "/b"}},
      {"gpt2", u::split_gpt2, "ab  ", {"ab", "  "}},
      {"qwen2", u::split_qwen2, "ab  ", {"ab", "  "}},
      {"granite", u::split_granite, "ab  ", {"ab", "  "}},
      {"tekken", u::split_tekken, "ab  ", {"ab", "  "}},
      {"gpt2", u::split_gpt2, "a   b", {"a", " ", " ", " b"}},
      {"gpt2", u::split_gpt2, "a  b", {"a", " ", " b"}},
      {"qwen2", u::split_qwen2, "a   b", {"a", "  ", " b"}},
      {"qwen2", u::split_qwen2, "x \n\n y", {"x", " \n\n", " y"}},
      {"qwen2", u::split_qwen2, "Привет, мир", {"Привет", ",", " мир"}},
      {"gpt2", u::split_gpt2, "日本語です", {"日本語です"}},
      {"gpt2", u::split_gpt2, " ?!x", {" ?!", "x"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cut_with(c.split, c.text), c.pieces) << c.name << " \"" << c.text << "\"";
}

TEST(Splitters, SubrangeAndEmpty) {
  auto cps = u::utf8_to_codepoints("xx Hello world");
  // Cuts count from the start of the whole array, not of the subrange: "Hello" spans 3 to 8, so
  // the cut is 8 and not 5.
  EXPECT_EQ(u::split_gpt2(cps, 3, 8), (u::CutList{8}));
  EXPECT_TRUE(u::split_qwen2(cps, 4, 4).empty());
  EXPECT_EQ(u::match_cased_word(cps, 0, cps.size(), 3), 8);
  EXPECT_EQ(u::match_cased_word(cps, 0, cps.size(), 2), -1);  // a space starts no word
  auto caps = u::utf8_to_codepoints("ABC");
  // Plain capitals alone are no cased word; it needs at least one letter outside A-Z at its end.
  EXPECT_EQ(u::match_cased_word(caps, 0, caps.size(), 0), -1);
  auto accents = u::utf8_to_codepoints("ÀÉ");  // both cases: the word ends after them
  EXPECT_EQ(u::match_cased_word(accents, 0, accents.size(), 0), 2);
  EXPECT_TRUE(u::is_upper_class(U'É'));
  EXPECT_FALSE(u::is_upper_class(U'e'));
}

TEST(PreTokenizers, ByteLevelPiecesAndRaw) {
  const std::string sp = cp8(0x120);
  EXPECT_EQ(u::pretokenize_gpt2("Hello world"), (std::vector<std::string>{"Hello", sp + "world"}));
  EXPECT_EQ(u::pretokenize_qwen2("a\nb"),
            (std::vector<std::string>{"a", cp8(0x10A), "b"}));
  // é (C3 A9) becomes the byte-level characters of C3 and A9.
  EXPECT_EQ(u::pretokenize_tekken("é"), (std::vector<std::string>{cp8(0xC3) + cp8(0xA9)}));
  // The raw variant leaves out the byte-level mapping, so the space stays a space.
  EXPECT_EQ(u::pretokenize_raw("Hello world"),
            (std::vector<std::string>{"Hello", " world"}));
  EXPECT_TRUE(u::pretokenize_granite("").empty());
}
