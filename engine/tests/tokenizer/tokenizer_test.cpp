/*
 * Checks loading, encoding and decoding of vocabularies, mostly built in memory as GGUF contexts.
 * A test takes a fixture, may change some of its keys, loads it into a Tokenizer and compares ids,
 * text, status codes and log messages. Byte-level and raw-byte vocabularies are encoded with
 * encode, scored ones with encode_sentencepiece, and each entry point refuses the wrong kind.
 * Decoding is one call for all three kinds. The expected ids rely on fixtures in which a single
 * ASCII character has its own code as id.
 */
#include "tokenizer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"
#include "unicode/unicode.hpp"

using transcribe::Tokenizer;
using testkit::GgufPtr;

namespace {

using Ids = std::vector<std::int32_t>;
// Marks the start of a word in the pieces of the scored vocabulary. Encoding puts it in place of
// spaces and in front of the text, and decoding turns it back into a space.
const std::string kMarker = "\xE2\x96\x81";

Ids encode(const Tokenizer& tok, std::string_view text, transcribe_status expect = 0) {
  // The placeholder shows whether encode resets its output: a call that left the vector alone
  // would return -99 and not the empty list some tests expect.
  Ids ids = {-99};
  EXPECT_EQ(tok.encode(text, ids), expect) << text;
  return ids;
}

Ids sp(const Tokenizer& tok, std::string_view text, bool collapse, transcribe_status expect = 0) {
  // The range from 0 to -1 leaves the whole vocabulary open; tests that restrict the ids call the
  // tokenizer directly.
  Ids ids = {-99};
  EXPECT_EQ(tok.encode_sentencepiece(text, ids, 0, -1, collapse), expect) << text;
  return ids;
}

std::string decode(const Tokenizer& tok, const Ids& ids) { return tok.decode(ids.data(), static_cast<int>(ids.size())); }

}  // namespace

TEST(TokenizerLoad, RefusedFiles) {
  // Each edit spoils one thing in an otherwise valid vocabulary. Absent keys, wrong types and
  // wrong lengths give 4, while a well-formed but unknown model name gives 2.
  const struct {
    const char* name;
    void (*edit)(gguf_context*);
    transcribe_status status;
  } cases[] = {
      {"no model key", [](gguf_context* c) { gguf_remove_key(c, "tokenizer.ggml.model"); }, 4},
      {"model not a string", [](gguf_context* c) { gguf_set_val_u32(c, "tokenizer.ggml.model", 1); }, 4},
      {"unknown model", [](gguf_context* c) { gguf_set_val_str(c, "tokenizer.ggml.model", "wordpiece"); }, 2},
      {"pre not a string", [](gguf_context* c) { gguf_set_val_i32(c, "tokenizer.ggml.pre", 3); }, 4},
      {"no tokens", [](gguf_context* c) { gguf_remove_key(c, "tokenizer.ggml.tokens"); }, 4},
      {"empty tokens", [](gguf_context* c) { testkit::set_str_array(c, "tokenizer.ggml.tokens", {}); }, 4},
      {"scores one short",
       [](gguf_context* c) {
         // The local vector may end with the lambda because gguf_set_arr_data copies the values
         // into the context.
         std::vector<float> s(gguf_get_arr_n(c, gguf_find_key(c, "tokenizer.ggml.tokens")) - 1);
         gguf_set_arr_data(c, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, s.data(), s.size());
       },
       4},
      {"types as floats",
       [](gguf_context* c) {
         // The length is right here, so only the element type can be the cause of the refusal.
         std::vector<float> s(gguf_get_arr_n(c, gguf_find_key(c, "tokenizer.ggml.tokens")));
         gguf_set_arr_data(c, "tokenizer.ggml.token_type", GGUF_TYPE_FLOAT32, s.data(), s.size());
       },
       4},
      {"merges not an array", [](gguf_context* c) { gguf_set_val_str(c, "tokenizer.ggml.merges", "a b"); }, 4},
      {"eos as float", [](gguf_context* c) { gguf_set_val_f32(c, "tokenizer.ggml.eos_token_id", 1.0f); }, 4},
  };
  for (const auto& k : cases) {
    // A fresh vocabulary for each case, so that edits do not add up.
    GgufPtr ctx = testkit::gpt2_vocab();
    k.edit(ctx.get());
    Tokenizer tok;
    EXPECT_EQ(tok.load(ctx.get()), k.status) << k.name;
  }
  Tokenizer tok;
  EXPECT_EQ(tok.load(nullptr), 1);
}

TEST(TokenizerLoad, MergeLines) {
  testkit::LogCapture log;
  // The number is the index of the bad line. In the second case \" x\" has a space only at its
  // start, which counts as part of the left piece and not as a separator.
  for (const auto& [lines, index] : {std::pair<std::vector<std::string>, int>{{"a"}, 0},
                                     {{"a b", " x"}, 1}}) {
    GgufPtr ctx = testkit::gpt2_vocab();
    testkit::set_str_array(ctx.get(), "tokenizer.ggml.merges", lines);
    Tokenizer tok;
    EXPECT_EQ(tok.load(ctx.get()), 4);
    const std::string message = "tokenizer.load: merge " + std::to_string(index) +
                                " has no space separator: \"" + lines.back() + "\"";
    EXPECT_TRUE(log.has(3, message)) << log.dump();
  }
  GgufPtr ctx = testkit::gpt2_vocab();
  // The leading space belongs to the left piece, so \" a b\" splits into \" a\" and \"b\". Ranks
  // follow the position in the list: 0 for the first line and 1 for \"c d\".
  testkit::set_str_array(ctx.get(), "tokenizer.ggml.merges", {" a b", "c d", " a b"});
  Tokenizer tok;
  ASSERT_EQ(tok.load(ctx.get()), 0);
  EXPECT_EQ(tok.merge_ranks.size(), 2u);
  // The key joins both pieces with the byte 0x1F. The literal is split in two because a hex escape
  // takes in every hex digit that follows, and b and d are such digits.
  EXPECT_EQ(tok.merge_ranks.at(" a\x1F" "b"), 0);  // first rank kept for the repeat
  EXPECT_EQ(tok.merge_ranks.at("c\x1F" "d"), 1);
}

TEST(TokenizerLoad, FieldsAndIds) {
  // The GGUF context is a temporary that is gone after this statement, so the tokenizer must not
  // depend on it for the checks below.
  Tokenizer gpt2 = testkit::load_tokenizer(testkit::gpt2_vocab().get());
  EXPECT_EQ(gpt2.kind, transcribe::ByteLevelBpe);
  EXPECT_EQ(gpt2.pre, "gpt2");
  EXPECT_EQ(gpt2.eos_id, gpt2.token_id("<|endoftext|>"));
  EXPECT_EQ(gpt2.bos_id, -1);
  EXPECT_TRUE(gpt2.scores.empty());
  EXPECT_TRUE(gpt2.is_control(gpt2.token_id("<|im_start|>")));
  EXPECT_FALSE(gpt2.is_control(gpt2.token_id("<|en|>")));
  EXPECT_TRUE(gpt2.can_encode());

  Tokenizer uni = testkit::load_tokenizer(testkit::unigram_vocab().get());
  EXPECT_EQ(uni.kind, transcribe::Scored);
  EXPECT_EQ(uni.pre, "qwen2");
  EXPECT_EQ(uni.scores.size(), uni.tokens.size());
  EXPECT_EQ(uni.bos_id, 1);
  EXPECT_FALSE(uni.can_encode());
  Ids out;
  // Status 2 marks a vocabulary of the wrong kind for the call: a scored one given to encode, and
  // in the next line a byte-level one given to encode_sentencepiece.
  EXPECT_EQ(uni.encode(" a", out), 2);
  EXPECT_EQ(gpt2.encode_sentencepiece("a", out, 0, -1, true), 2);

  // Two tokens of the same text: the lower id wins, also in encode.
  GgufPtr dup = testkit::char_vocab("gpt2");
  auto tokens = testkit::load_tokenizer(dup.get()).tokens;
  tokens.push_back("ab");
  testkit::set_str_array(dup.get(), "tokenizer.ggml.tokens", tokens);
  // The type array has one entry for each of the old tokens and would be one short after the
  // addition.
  gguf_remove_key(dup.get(), "tokenizer.ggml.token_type");
  Tokenizer d = testkit::load_tokenizer(dup.get());
  // The single bytes take ids 0 to 255, so the first \"ab\" is 256 and the copy added at the end
  // must not replace it.
  EXPECT_EQ(d.token_id("ab"), 256);
  EXPECT_EQ(encode(d, "ab"), Ids{256});
}

TEST(TokenizerEncode, ByteLevelMergesAndPreTokenizers) {
  testkit::LogCapture log;
  Tokenizer tok = testkit::load_tokenizer(testkit::gpt2_vocab().get());
  // Token texts in this vocabulary are stored in byte-level spelling, so plain text such as \"
  // world\" has to be converted before the lookup.
  const auto id = [&](const char* text) { return tok.token_id(testkit::byte_level(text)); };
  EXPECT_EQ(encode(tok, "Hello world"), (Ids{id("Hello"), id(" world")}));
  EXPECT_EQ(encode(tok, ""), Ids{});
  // Not merged: each byte-level character falls back to its own id.
  EXPECT_EQ(encode(tok, "Hi!"), (Ids{'H', 'i', '!'}));
  // Special texts inside a text are ordinary characters.
  EXPECT_EQ(encode(tok, "<|en|>").size(), 6u);
  // A lead byte without its continuation byte is malformed UTF-8. This path throws, whereas
  // encode_sentencepiece accepts such bytes.
  EXPECT_THROW(encode(tok, "bad \xC3"), std::invalid_argument);

  Tokenizer no_merges = testkit::load_tokenizer(testkit::gpt2_vocab({.pre = "gpt2", .merges = false}).get());
  EXPECT_FALSE(no_merges.can_encode());
  // The empty text fails as well: the check for merges comes before any shortcut for empty input.
  // Each call logs its own message, hence the count of 2.
  for (const char* text : {"", "Hello"}) {
    Ids out;
    EXPECT_EQ(no_merges.encode(text, out), 4);
  }
  EXPECT_EQ(log.count(3, "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable"), 2u);

  // Unknown names warn on every non-empty call and cut like qwen2; an empty
  // name cuts like qwen2 silently.
  Tokenizer qwen = testkit::load_tokenizer(testkit::gpt2_vocab({.pre = "qwen2"}).get());
  Tokenizer odd = testkit::load_tokenizer(testkit::gpt2_vocab({.pre = "llama-bpe"}).get());
  Tokenizer empty = testkit::load_tokenizer(testkit::gpt2_vocab({.pre = ""}).get());
  Tokenizer absent = testkit::load_tokenizer(testkit::gpt2_vocab({.pre = std::nullopt}).get());
  EXPECT_EQ(absent.pre, "qwen2");
  // Only warnings from the comparisons below should count towards the totals at the end.
  log.clear();
  const std::string digits = "x 1234";
  EXPECT_NE(encode(tok, digits), encode(qwen, digits));  // gpt2 keeps numbers whole
  EXPECT_EQ(encode(odd, digits), encode(qwen, digits));
  EXPECT_EQ(encode(odd, digits), encode(qwen, digits));
  EXPECT_EQ(encode(odd, ""), Ids{});
  EXPECT_EQ(encode(empty, digits), encode(qwen, digits));
  EXPECT_EQ(log.count(2, "tokenizer.encode: unknown tokenizer.ggml.pre \"llama-bpe\"; falling back to qwen2"), 2u)
      << log.dump();
  // The total equals the two warnings for the unknown name, so the empty text, the empty name and
  // the known names logged nothing.
  EXPECT_EQ(log.messages().size(), 2u);
}

TEST(TokenizerEncode, ByteFallbackRoundTrip) {
  Tokenizer tok = testkit::load_tokenizer(testkit::gpt2_vocab().get());
  std::string text;
  // Runs through the one-byte and two-byte code points after zero. The next line adds both ends of
  // the longer forms, such as 0x800, the first with three bytes, and 0x10FFFF, the last with four.
  for (std::uint32_t cp = 1; cp < 0x800; ++cp) text += transcribe::unicode::utf8_encode(cp);
  for (std::uint32_t cp : {0x800u, 0xFFFDu, 0x10000u, 0x10FFFFu, 0x1F600u}) text += transcribe::unicode::utf8_encode(cp);
  text += " Привет, мир! 日本語のテキスト 12345 Hello world\n\t";
  const Ids ids = encode(tok, text);
  EXPECT_EQ(decode(tok, ids), text);
  // The Cyrillic pair merged into its own token.
  EXPECT_NE(std::find(ids.begin(), ids.end(), tok.token_id(testkit::byte_level("Пр"))), ids.end());

  // A missing byte-level character cannot fall back.
  testkit::LogCapture log;
  GgufPtr ctx = testkit::gpt2_vocab();
  auto tokens = tok.tokens;
  // The character code serves as the index here. Replacing the text leaves the other ids in place,
  // but \"z\" can no longer be found.
  tokens['z'] = "<gap>";
  testkit::set_str_array(ctx.get(), "tokenizer.ggml.tokens", tokens);
  Tokenizer gap = testkit::load_tokenizer(ctx.get());
  Ids out;
  EXPECT_EQ(gap.encode("az", out), 4);
  // Ids found before the failure stay in the output: \"a\" was already added when \"z\" stopped
  // the call.
  EXPECT_EQ(out, Ids{'a'});
  EXPECT_TRUE(log.has(3, "tokenizer.encode: byte-fallback piece not in vocab (\"z\")")) << log.dump();
}

TEST(TokenizerEncode, ConcurrentEncodersAgree) {
  Tokenizer tok = testkit::load_tokenizer(testkit::gpt2_vocab({.pre = "qwen2"}).get());
  const std::vector<std::string> texts = {"Hello world, Hello world", "Привет мир 123",
                                          "日本語 テキスト", "it's 42 o'clock\n\nHello"};
  // Results from a single thread serve as the reference for the concurrent runs.
  std::vector<Ids> alone;
  for (const auto& t : texts) alone.push_back(encode(tok, t));
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never reallocates while they run.
  std::vector<Ids> together(texts.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < texts.size(); ++i)
    threads.emplace_back([&, i] {
      // Repeated rounds make it more likely that the encoders overlap on the shared tokenizer.
      for (int round = 0; round < 50; ++round) {
        Ids out;
        tok.encode(texts[i], out);
        if (round == 0 || out != together[i]) together[i] = out;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(together, alone);
}

TEST(TokenizerEncode, RawBytes) {
  testkit::LogCapture log;
  Tokenizer qwen = testkit::load_tokenizer(testkit::char_vocab(std::nullopt).get());
  EXPECT_EQ(qwen.pre, "qwen2");
  // Without a pre-tokenizer name the default is qwen2, which raw-byte vocabularies do not support:
  // loading succeeds and only encoding is refused, with status 1.
  encode(qwen, "abc", 1);
  EXPECT_TRUE(log.has(3, "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"));

  Tokenizer tok = testkit::load_tokenizer(testkit::char_vocab("gpt2").get());
  // Ids are looked up because merged pieces come after the single bytes. In \"xab abc\" the merge
  // inside the first word gives x and ab, and the space stays apart from abc.
  const std::int32_t ab = tok.token_id("ab"), abc = tok.token_id("abc");
  EXPECT_EQ(encode(tok, "abc"), Ids{abc});
  EXPECT_EQ(encode(tok, "xab abc"), (Ids{'x', ab, ' ', abc}));  // pieces never merge across
  EXPECT_EQ(encode(tok, "abab"), (Ids{ab, ab}));
  EXPECT_EQ(decode(tok, encode(tok, "xab abc")), "xab abc");

  // The second argument leaves byte 0xA9 out of the vocabulary. The text ends in the bytes C3 A9,
  // so the call fails at the last one and names it in the log.
  Tokenizer gap = testkit::load_tokenizer(testkit::char_vocab("gpt2", 0xA9).get());
  Ids out;
  EXPECT_EQ(gap.encode("caf\xC3\xA9", out), 4);
  EXPECT_TRUE(log.has(3, "tokenizer.encode: byte 0xA9 not in vocab")) << log.dump();

  Tokenizer none;
  // An empty token list is refused with status 1, and the tokenizer keeps its default state.
  EXPECT_EQ(none.init_from_tokens({}, {}), 1);
  EXPECT_TRUE(none.tokens.empty());
  EXPECT_EQ(none.kind, transcribe::Scored);
}

TEST(TokenizerEncode, TokenListVocabulary) {
  Tokenizer tok;
  // Added before the vocabulary is set, to show that init_from_tokens drops earlier special
  // tokens.
  tok.add_special("[old]", 1);
  ASSERT_EQ(tok.init_from_tokens({"a", "b", "ab", "!"}, {.unknown = -1, .bos = 2, .eos = 3, .blank = -1}), 0);
  EXPECT_EQ(tok.kind, transcribe::RawBytes);
  EXPECT_TRUE(tok.model.empty());
  EXPECT_TRUE(tok.pre.empty());
  EXPECT_EQ(tok.eos_id, 3);
  EXPECT_EQ(tok.token_id("[old]"), -1);  // cleared
  // A special id may lie beyond the four listed tokens, and adding the same text again replaces
  // the id: 50256 gives way to 7.
  tok.add_special("<|endoftext|>", 50256);
  tok.add_special("<|endoftext|>", 7);
  EXPECT_EQ(tok.token_id("<|endoftext|>"), 7);
  // No merge list was given, yet a and b join because \"ab\" is itself a token: id 2, followed by
  // 3 for the exclamation mark.
  EXPECT_EQ(encode(tok, "ab!"), (Ids{2, 3}));
  EXPECT_TRUE(tok.can_encode());
  // Works on a copy so that the vocabulary after a refused call can be compared with the one
  // before it.
  Tokenizer refused = tok;
  EXPECT_EQ(refused.init_from_tokens({}, {}), 1);
  EXPECT_EQ(refused.tokens, tok.tokens);
}

TEST(TokenizerSentencepiece, NormaliseMergeAndUnknowns) {
  Tokenizer tok = testkit::load_tokenizer(testkit::unigram_vocab().get());
  const auto id = [&](const std::string& p) { return tok.token_id(p); };
  const std::int32_t unk = 0;
  // With collapsing, leading and trailing white space is dropped and inner runs become one marker,
  // so text made of spaces alone gives no ids, not even a marker.
  EXPECT_EQ(sp(tok, "   ", true), Ids{});
  EXPECT_EQ(sp(tok, "hello", true), Ids{id(kMarker + "hello")});
  EXPECT_EQ(sp(tok, "  hello \t a ", true), (Ids{id(kMarker + "hello"), id(kMarker + "a")}));
  // Merges need every intermediate piece: "world" has none.
  EXPECT_EQ(sp(tok, "world", true), (Ids{id(kMarker), id("w"), id("o"), id("r"), id("l"), id("d")}));
  // Without collapsing: a, two spaces, b is marker a marker marker b.
  EXPECT_EQ(sp(tok, "a  b", false), (Ids{id(kMarker + "a"), id(kMarker), id(kMarker + "b")}));
  // One marker is put in front of the text and the space gives a second one. The second merges
  // with a, and the first stays alone.
  EXPECT_EQ(sp(tok, " a", false), (Ids{id(kMarker), id(kMarker + "a")}));
  // Unknown runs collapse into one unknown id; separated ones do not.
  EXPECT_EQ(sp(tok, "xyz", true), (Ids{id(kMarker), unk}));
  // The known piece between x and y keeps the two unknown characters apart, so the unknown id
  // appears twice.
  EXPECT_EQ(sp(tok, "xay", true), (Ids{id(kMarker), unk, id("a"), unk}));
  // Control pieces and "<|en|>" written in the text are not matched.
  EXPECT_EQ(sp(tok, "<s>", true), (Ids{id(kMarker), unk}));
  // Full-width forms, the ellipsis and the no-break space normalise.
  EXPECT_EQ(sp(tok, "\xEF\xBD\x81\xC2\xA0" "b\xE2\x80\xA6", true),
            (Ids{id(kMarker + "a"), id(kMarker + "b"), id("...")}));

  // A range without an unknown token falls back on unknown_id.
  Ids out;
  // The range starts at 4 and so excludes the vocabulary's own unknown token, id 0. With
  // unknown_id at -1 nothing can stand for x, and the call fails with 4.
  EXPECT_EQ(tok.encode_sentencepiece("xa", out, 4, -1, true), 4);  // unknown_id is -1
  // Once set, unknown_id is used even though 0 lies outside the range from 4 to 100.
  tok.unknown_id = 0;
  EXPECT_EQ(tok.encode_sentencepiece("xa", out, 4, 100, true), 0);
  EXPECT_EQ(out, (Ids{id(kMarker), 0, id("a")}));
  // Ids outside [first, end) are not used.
  EXPECT_EQ(tok.encode_sentencepiece("a", out, 0, 6, true), 0);
  EXPECT_EQ(out, Ids{id(kMarker + "a")});
  // The end is exclusive. The marked a has id 5, so an end of 6 still admits it, while 5 leaves
  // only the marker and the unknown id.
  EXPECT_EQ(tok.encode_sentencepiece("a", out, 0, 5, true), 0);
  EXPECT_EQ(out, (Ids{id(kMarker), 0}));

  // A vocabulary made without an unknown token has nothing to give for x either, even over the
  // full range.
  Tokenizer bare = testkit::load_tokenizer(testkit::unigram_vocab(false).get());
  EXPECT_EQ(bare.encode_sentencepiece("xa", out, 0, -1, true), 4);
  // Malformed bytes are copied, not thrown.
  EXPECT_EQ(tok.encode_sentencepiece("a\xC3", out, 0, -1, true), 0);
}

TEST(TokenizerDecode, ThreeKinds) {
  Tokenizer uni = testkit::load_tokenizer(testkit::unigram_vocab().get());
  const std::int32_t n = static_cast<std::int32_t>(uni.tokens.size());
  // A piece of the form <0xNN> decodes to that one byte. With digits that are not hexadecimal, as
  // in the next line, it is shown as written.
  EXPECT_EQ(decode(uni, {uni.token_id("<0x0A>")}), "\n");
  EXPECT_EQ(decode(uni, {uni.token_id("<0xZZ>")}), "<0xZZ>");
  // The ids -1 and n lie just outside the vocabulary on either side and add nothing. The markers
  // become spaces, and the leading one is kept.
  EXPECT_EQ(decode(uni, {-1, uni.token_id(kMarker + "hello"), n, uni.token_id(kMarker + "world")}), " hello world");
  EXPECT_EQ(decode(uni, {uni.token_id("<s>")}), "<s>");  // control tokens are shown when asked for
  // A null pointer gives empty text even with a positive count; below, a valid pointer with a
  // count of zero does the same.
  EXPECT_EQ(uni.decode(nullptr, 3), "");
  const Ids one = {5};
  EXPECT_EQ(uni.decode(one.data(), 0), "");

  Tokenizer gpt2 = testkit::load_tokenizer(testkit::gpt2_vocab().get());
  EXPECT_EQ(decode(gpt2, {gpt2.token_id(testkit::byte_level(" "))}), " ");
  EXPECT_EQ(decode(gpt2, {gpt2.token_id("<|endoftext|>")}), "<|endoftext|>");

  Tokenizer raw = testkit::load_tokenizer(testkit::char_vocab("gpt2").get());
  // The single byte and the merged piece are joined as they are, and the id far beyond the
  // vocabulary is skipped.
  EXPECT_EQ(decode(raw, {'h', raw.token_id("abc"), 300000}), "habc");
}

TEST(TokenizerLookup, SpecialAndPieces) {
  Tokenizer uni = testkit::load_tokenizer(testkit::unigram_vocab().get());
  EXPECT_TRUE(uni.is_special(0));   // "<unk>", type 2
  EXPECT_TRUE(uni.is_special(1));   // control
  EXPECT_FALSE(uni.is_special(5));
  EXPECT_FALSE(uni.is_special(-1));
  EXPECT_EQ(uni.piece(-1), "");
  // Comparing addresses shows that ids outside the vocabulary share one empty string. The returned
  // reference therefore does not point to a temporary.
  EXPECT_EQ(&uni.piece(-1), &uni.piece(100000));
  EXPECT_EQ(uni.token_id("nope"), -1);

  Tokenizer list;
  // A plain token list carries no type array, so a token counts as special through its id or its
  // text: 2 is named as the unknown id, and 1 has the text \"<unk>\". Neither route makes a token
  // a control token.
  ASSERT_EQ(list.init_from_tokens({"x", "<unk>", "y"}, {.unknown = 2}), 0);
  EXPECT_TRUE(list.is_special(2));  // unknown_id without types
  EXPECT_TRUE(list.is_special(1));  // piece "<unk>"
  EXPECT_FALSE(list.is_special(0));
  EXPECT_FALSE(list.is_control(1));
}
