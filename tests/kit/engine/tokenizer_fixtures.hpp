// In-memory GGUF contexts holding small tokenizer vocabularies, for the
// tokenizer's own tests and for the families that build one from a file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gguf.h>

#include "tokenizer.hpp"

namespace testkit {

class GgufBuilder;

struct GgufFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

// Plain bytes written in byte-level characters (a space becomes U+0120).
std::string byte_level(std::string_view bytes);

// Byte-level "gpt2" vocabulary. Ids 0..255 are the byte-level characters
// of the bytes 0..255 (id b stands for byte b); then the merged pieces of
// the merge list ("He", "ll", "Hell", "Hello", " w", "or", " wor", "ld",
// " world", the Cyrillic pair "Пр" and "12"); then "<|im_start|>" and
// "<|im_end|>" (control), "<|endoftext|>" (control, eos), "<|en|>" and
// "<b>" (ordinary types).
struct Gpt2VocabOptions {
  std::optional<std::string> pre = "gpt2";  // nullopt: key left out
  bool merges = true;
};
GgufPtr gpt2_vocab(const Gpt2VocabOptions& options = {});
// The merge lines of gpt2_vocab, in rank order (byte-level text).
std::vector<std::string> gpt2_merge_lines();

// Raw-bytes "char" vocabulary: ids 0..255 the single bytes, then "ab",
// "abc", "<|en|>", "<|endoftext|>" (control, eos). `missing_byte` >= 0
// replaces that byte's token by "<gap>".
GgufPtr char_vocab(std::optional<std::string> pre, int missing_byte = -1);

// Scored "unigram" vocabulary: "<unk>" (type 2), "<s>" and "</s>" and
// "<|en|>" (type 3), U+2581 pieces, "<0x0A>", "<0xZZ>" and plain letters.
// `unknown` false leaves "<unk>" out (so the range has no unknown token).
GgufPtr unigram_vocab(bool unknown = true);
// The pieces of unigram_vocab in id order.
std::vector<std::string> unigram_pieces(bool unknown = true);

// Byte-level "gpt2" vocabulary of the chat-model families (pre "qwen2"):
// ids 0..255 the byte-level characters; the merged pieces "he", "ll",
// "hell", "hello", " w", "or", " wor", "ld", " world" of the merge list;
// the whole pieces "language", " English", "system", "user", "assistant";
// then the control pieces "<|im_start|>", "<|im_end|>", "<|endoftext|>"
// (eos), "<asr_text>", "<|audio_pad|>", "<|audio_start|>",
// "<|audio_end|>"; then the family's own pieces (ordinary), then its own
// control pieces.
struct ChatVocabOptions {
  std::vector<std::string> extra;          // ordinary pieces appended, as given
  std::vector<std::string> extra_control;  // control pieces appended after them
  bool merges = true;
  bool eos = true;
  std::vector<std::string> leave_out;      // pieces of the list above not written
};
inline constexpr std::int32_t kChatHello = 259;
inline constexpr std::int32_t kChatWorld = 264;
inline constexpr std::int32_t kChatLanguage = 265;
inline constexpr std::int32_t kChatEnglish = 266;
inline constexpr std::int32_t kChatImStart = 270;
inline constexpr std::int32_t kChatImEnd = 271;
inline constexpr std::int32_t kChatEos = 272;
inline constexpr std::int32_t kChatAsrText = 273;
inline constexpr std::int32_t kChatAudioPad = 274;
inline constexpr std::int32_t kChatAudioStart = 275;
inline constexpr std::int32_t kChatAudioEnd = 276;
inline constexpr std::int32_t kChatTokens = 277;  // without the family's pieces
GgufPtr chat_vocab(const ChatVocabOptions& options = {});
// The pieces chat_vocab writes, in id order.
std::vector<std::string> chat_vocab_pieces(const ChatVocabOptions& options = {});

// A tokenizer loaded from one of the contexts above (load must succeed).
transcribe::Tokenizer load_tokenizer(const gguf_context* ctx);

// Writes the keys of a fixture context (tokenizer.ggml.*) into a model file
// being built, so that a family loads the same vocabulary from the file.
void copy_tokenizer_keys(const gguf_context* from, GgufBuilder& to);

// Sets a string array key.
void set_str_array(gguf_context* ctx, const char* key, const std::vector<std::string>& values);

}  // namespace testkit
