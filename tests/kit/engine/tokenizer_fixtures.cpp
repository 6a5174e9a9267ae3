/*
 * Builds small vocabularies as in-memory GGUF contexts. Each builder fills a list of pieces and a
 * parallel list of types, in which the position is the token id, and then writes both with the
 * special-token ids and any merges or scores. Inserting a piece therefore shifts the ids after it,
 * including those written as fixed numbers. A finished context goes either to load_tokenizer, for
 * a ready tokenizer, or to copy_tokenizer_keys, which moves its keys into a model file under
 * construction.
 */
#include "kit/engine/tokenizer_fixtures.hpp"

#include <stdexcept>

#include "kit/engine/gguf_builder.hpp"
#include "unicode/unicode.hpp"

namespace testkit {

namespace {

const std::string kMarker = "\xE2\x96\x81";  // U+2581

// types needs one entry per token, in the order of the token array.
void set_types(gguf_context* ctx, const std::vector<std::int32_t>& types) {
  gguf_set_arr_data(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
}

}  // namespace

std::string byte_level(std::string_view bytes) {
  const auto& table = transcribe::unicode::unicode_byte_table();
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up index the table at 128..255 and not
  // at negative positions.
  for (unsigned char b : bytes) out += table.text[b];
  return out;
}

// The pointers only have to live until the call returns, since gguf copies the strings. An
// embedded zero byte would end a string early.
void set_str_array(gguf_context* ctx, const char* key, const std::vector<std::string>& values) {
  std::vector<const char*> ptrs;
  ptrs.reserve(values.size());
  for (const auto& v : values) ptrs.push_back(v.c_str());
  gguf_set_arr_str(ctx, key, ptrs.data(), ptrs.size());
}

// Position is the rank, and later pairs build on earlier ones: "Hell" + "o" needs "He" + "ll"
// first. Each joined pair is also a token of gpt2_vocab. The Cyrillic letters start from their two
// UTF-8 bytes because the base pieces are single bytes.
std::vector<std::string> gpt2_merge_lines() {
  const std::pair<std::string, std::string> pairs[] = {
      {"H", "e"}, {"l", "l"},   {"He", "ll"}, {"Hell", "o"}, {" ", "w"},
      {"o", "r"}, {" w", "or"}, {"l", "d"},   {" wor", "ld"}, {"\xD0", "\x9F"},
      {"\xD1", "\x80"}, {"\xD0\x9F", "\xD1\x80"}, {"1", "2"},
  };
  std::vector<std::string> lines;
  // byte_level turns a space inside a piece into another character, so the plain space between the
  // halves is the only one in the line.
  for (const auto& [l, r] : pairs) lines.push_back(byte_level(l) + " " + byte_level(r));
  return lines;
}

GgufPtr gpt2_vocab(const Gpt2VocabOptions& options) {
  GgufPtr ctx(gguf_init_empty());
  std::vector<std::string> tokens;
  std::vector<std::int32_t> types;
  for (int b = 0; b < 256; ++b) {
    tokens.push_back(transcribe::unicode::unicode_byte_table().text[b]);
    types.push_back(1);
  }
  for (const char* merged : {"He", "ll", "Hell", "Hello", " w", "or", " wor", "ld", " world",
                             "\xD0\x9F", "\xD1\x80", "\xD0\x9F\xD1\x80", "12"}) {
    tokens.push_back(byte_level(merged));
    types.push_back(1);
  }
  // The number is the token type, 1 for normal and 3 for control. "<|en|>" looks like a control
  // token but is typed as normal.
  const std::pair<const char*, int> specials[] = {
      {"<|im_start|>", 3}, {"<|im_end|>", 3}, {"<|endoftext|>", 3}, {"<|en|>", 1}, {"<b>", 1}};
  for (const auto& [text, type] : specials) {
    tokens.push_back(text);
    types.push_back(type);
  }
  gguf_set_val_str(ctx.get(), "tokenizer.ggml.model", "gpt2");
  if (options.pre) gguf_set_val_str(ctx.get(), "tokenizer.ggml.pre", options.pre->c_str());
  set_str_array(ctx.get(), "tokenizer.ggml.tokens", tokens);
  set_types(ctx.get(), types);
  if (options.merges) set_str_array(ctx.get(), "tokenizer.ggml.merges", gpt2_merge_lines());
  // Counts back over "<b>" and "<|en|>" to "<|endoftext|>": 256 bytes, 13 merged pieces and 5
  // specials make 274 tokens, so the id is 271. A special added at the end of the list would move
  // this off its target.
  gguf_set_val_u32(ctx.get(), "tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(tokens.size() - 3));
  return ctx;
}

std::vector<std::string> chat_vocab_pieces(const ChatVocabOptions& options) {
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.push_back(transcribe::unicode::unicode_byte_table().text[b]);
  for (const char* merged : {"he", "ll", "hell", "hello", " w", "or", " wor", "ld", " world", "language", " English",
                             "system", "user", "assistant"})
    pieces.push_back(byte_level(merged));
  for (const char* control : {"<|im_start|>", "<|im_end|>", "<|endoftext|>", "<asr_text>", "<|audio_pad|>",
                              "<|audio_start|>", "<|audio_end|>"})
    pieces.push_back(control);
  // A left-out piece is renamed, not erased, so later ids stay put: leaving out "<asr_text>" turns
  // id 273 into "<unused:<asr_text>>". Both spellings are compared because a piece such as "
  // English" is stored in byte-level form. The family's own pieces are appended afterwards and are
  // not affected.
  for (const std::string& t : options.leave_out)
    for (std::string& p : pieces)
      if (p == t || p == byte_level(t)) p = "<unused:" + t + ">";
  pieces.insert(pieces.end(), options.extra.begin(), options.extra.end());
  pieces.insert(pieces.end(), options.extra_control.begin(), options.extra_control.end());
  return pieces;
}

GgufPtr chat_vocab(const ChatVocabOptions& options) {
  GgufPtr ctx(gguf_init_empty());
  const std::vector<std::string> tokens = chat_vocab_pieces(options);
  std::vector<std::int32_t> types(tokens.size(), 1);
  // 256 bytes and 14 pieces come first, so the seven control pieces have ids 270..276. They keep
  // the control type even when leave_out has renamed them.
  for (size_t i = 270; i < 277; ++i) types[i] = 3;
  // The extra control pieces are the last in the list, so they are marked from the end: with 2
  // ordinary and 2 control extras there are 281 tokens, and ids 280 and 279 become control.
  for (size_t i = 0; i < options.extra_control.size(); ++i) types[tokens.size() - 1 - i] = 3;
  // No pair here yields "language", " English", "system", "user" or "assistant"; those exist as
  // whole pieces without a merge path.
  const std::pair<std::string, std::string> pairs[] = {{"h", "e"}, {"l", "l"},   {"he", "ll"}, {"hell", "o"},
                                                       {" ", "w"}, {"o", "r"},   {" w", "or"}, {"l", "d"},
                                                       {" wor", "ld"}};
  std::vector<std::string> merges;
  for (const auto& [l, r] : pairs) merges.push_back(byte_level(l) + " " + byte_level(r));
  gguf_set_val_str(ctx.get(), "tokenizer.ggml.model", "gpt2");
  gguf_set_val_str(ctx.get(), "tokenizer.ggml.pre", "qwen2");
  set_str_array(ctx.get(), "tokenizer.ggml.tokens", tokens);
  set_types(ctx.get(), types);
  if (options.merges) set_str_array(ctx.get(), "tokenizer.ggml.merges", merges);
  if (options.eos) gguf_set_val_u32(ctx.get(), "tokenizer.ggml.eos_token_id", 272);
  return ctx;
}

GgufPtr char_vocab(std::optional<std::string> pre, int missing_byte) {
  GgufPtr ctx(gguf_init_empty());
  std::vector<std::string> tokens;
  std::vector<std::int32_t> types;
  for (int b = 0; b < 256; ++b) {
    // The default of -1 equals no byte, so the full set is written. A gap still fills its slot,
    // which keeps the other ids equal to their bytes.
    tokens.push_back(b == missing_byte ? std::string("<gap>") : std::string(1, static_cast<char>(b)));
    types.push_back(1);
  }
  for (const char* t : {"ab", "abc", "<|en|>"}) {
    tokens.push_back(t);
    types.push_back(1);
  }
  tokens.push_back("<|endoftext|>");
  types.push_back(3);
  gguf_set_val_str(ctx.get(), "tokenizer.ggml.model", "char");
  if (pre) gguf_set_val_str(ctx.get(), "tokenizer.ggml.pre", pre->c_str());
  set_str_array(ctx.get(), "tokenizer.ggml.tokens", tokens);
  set_types(ctx.get(), types);
  // "<|endoftext|>" was pushed last, so its id is 259. The key is signed here and unsigned in the
  // other vocabularies; copy_tokenizer_keys handles both.
  gguf_set_val_i32(ctx.get(), "tokenizer.ggml.eos_token_id", static_cast<std::int32_t>(tokens.size() - 1));
  return ctx;
}

// Without the unknown token id 0 becomes "<pad>", so the other pieces keep their ids.
std::vector<std::string> unigram_pieces(bool unknown) {
  std::vector<std::string> pieces = {
      unknown ? "<unk>" : "<pad>", "<s>", "</s>", "<|en|>", kMarker, kMarker + "a", kMarker + "b",
      kMarker + "hello", "a", "b", "h", "e", "l", "o", "he", "hel", "hell", "hello", "<0x0A>", "<0xZZ>",
      kMarker + "world", "w", "r", "d", "", "...", ".", ".."};
  return pieces;
}

GgufPtr unigram_vocab(bool unknown) {
  GgufPtr ctx(gguf_init_empty());
  const auto pieces = unigram_pieces(unknown);
  std::vector<std::int32_t> types(pieces.size(), 1);
  types[0] = unknown ? 2 : 1;
  types[1] = types[2] = types[3] = 3;
  std::vector<float> scores(pieces.size());
  // Scores fall with the id, so earlier pieces rank higher. The marked "hello" at id 7 scores -7,
  // while the bare marker plus "hello" adds up to -4 - 17 = -21, so a search for the best total
  // takes the single piece.
  for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = -static_cast<float>(i);
  gguf_set_val_str(ctx.get(), "tokenizer.ggml.model", "unigram");
  set_str_array(ctx.get(), "tokenizer.ggml.tokens", pieces);
  set_types(ctx.get(), types);
  gguf_set_arr_data(ctx.get(), "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
  gguf_set_val_u32(ctx.get(), "tokenizer.ggml.bos_token_id", 1);
  gguf_set_val_u32(ctx.get(), "tokenizer.ggml.eos_token_id", 2);
  return ctx;
}

// Copies whatever keys the context holds, without filtering by name, but only in the value types
// the fixtures above use. Another type throws, and keys copied before that point remain in the
// builder.
void copy_tokenizer_keys(const gguf_context* from, GgufBuilder& to) {
  for (int64_t i = 0; i < gguf_get_n_kv(from); ++i) {
    const std::string key = gguf_get_key(from, i);
    switch (gguf_get_kv_type(from, i)) {
      case GGUF_TYPE_STRING: to.str(key, gguf_get_val_str(from, i)); break;
      case GGUF_TYPE_UINT32: to.u32(key, gguf_get_val_u32(from, i)); break;
      case GGUF_TYPE_INT32: to.i32(key, gguf_get_val_i32(from, i)); break;
      case GGUF_TYPE_ARRAY: {
        const std::size_t n = gguf_get_arr_n(from, i);
        switch (gguf_get_arr_type(from, i)) {
          // Strings are fetched one by one, as gguf does not expose a string array as one flat
          // data block like the numeric arrays.
          case GGUF_TYPE_STRING: {
            std::vector<std::string> v;
            for (std::size_t k = 0; k < n; ++k) v.emplace_back(gguf_get_arr_str(from, i, k));
            to.arr_str(key, std::move(v));
            break;
          }
          case GGUF_TYPE_INT32: {
            const auto* d = static_cast<const std::int32_t*>(gguf_get_arr_data(from, i));
            to.arr_i32(key, std::vector<std::int32_t>(d, d + n));
            break;
          }
          case GGUF_TYPE_FLOAT32: {
            const auto* d = static_cast<const float*>(gguf_get_arr_data(from, i));
            to.arr_f32(key, std::vector<float>(d, d + n));
            break;
          }
          default: throw std::runtime_error("copy_tokenizer_keys: unsupported array of " + key);
        }
        break;
      }
      default: throw std::runtime_error("copy_tokenizer_keys: unsupported value of " + key);
    }
  }
}

// A failed load throws with the status number, so a broken fixture stops the test here and not
// later through odd token ids.
transcribe::Tokenizer load_tokenizer(const gguf_context* ctx) {
  transcribe::Tokenizer tok;
  const transcribe_status st = tok.load(ctx);
  if (st != TRANSCRIBE_OK) throw std::runtime_error("tokenizer fixture did not load: " + std::to_string(st));
  return tok;
}

}  // namespace testkit
