// The engine's one tokenizer: byte-level BPE ("gpt2"), raw bytes ("char",
// or a bare token list) and scored vocabularies ("unigram", "bpe"). Filled
// once while the model loads, read-only afterwards, so any number of
// threads may encode and decode with one tokenizer at once.
//
// No operation here recognises special or control tokens written inside a
// text: "<|endoftext|>" is encoded like any other characters. Texts that
// must not carry control tokens are checked beforehand
// (reject_control_tokens).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gguf.h>

#include "transcribe.h"

namespace transcribe {

enum TokenizerKind : std::int32_t {
  Scored = 0,        // "unigram", "bpe"
  ByteLevelBpe = 1,  // "gpt2"
  RawBytes = 2,      // "char", or a token list
};

struct SpecialIds {
  std::int32_t unknown = -1;
  std::int32_t bos = -1;
  std::int32_t eos = -1;
  std::int32_t blank = -1;
};

// Hash and equality that let the maps be searched with a string_view.
struct TokenTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct TokenTextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
using TokenMap = std::unordered_map<std::string, std::int32_t, TokenTextHash, TokenTextEqual>;

// Reads an array of int32 or float32 values of `type`: 0 absent, 2 not an
// array of that element type (or unreadable), 1 after replacing `out`.
int kv_get_typed_array(const gguf_context* ctx, const char* key, gguf_type type,
                       std::vector<std::int32_t>& out);
int kv_get_typed_array(const gguf_context* ctx, const char* key, gguf_type type,
                       std::vector<float>& out);

class Tokenizer {
 public:
  std::string model;  // "gpt2", "unigram", "bpe", "char"; empty for a token list
  std::string pre;    // pre-tokenizer name, "qwen2" when the key is absent
  TokenizerKind kind = Scored;
  std::vector<std::string> tokens;        // piece bytes of each id
  std::vector<float> scores;              // empty or one per token
  std::vector<std::int32_t> token_types;  // empty or one per token; 2 unknown, 3 control
  TokenMap token_to_id;                   // each text to its lowest id
  TokenMap special_to_id;                 // texts registered by add_special
  TokenMap merge_ranks;                   // left 0x1F right -> rank
  std::int32_t unknown_id = -1;
  std::int32_t bos_id = -1;
  std::int32_t eos_id = -1;
  std::int32_t blank_id = -1;

  // Fills the tokenizer from the "tokenizer.ggml.*" keys.
  transcribe_status load(const gguf_context* ctx);
  // A raw-bytes vocabulary from a list of token texts.
  transcribe_status init_from_tokens(std::vector<std::string>&& list, SpecialIds ids);
  void add_special(const std::string& text, std::int32_t id);

  // Byte-level and raw-bytes vocabularies. Malformed UTF-8 throws
  // std::invalid_argument from the pre-tokenizer.
  transcribe_status encode(std::string_view text, std::vector<std::int32_t>& out) const;
  static transcribe_status encode_raw_bytes(std::string_view text, const std::string& pre_name,
                                            const TokenMap& vocabulary,
                                            std::vector<std::int32_t>& out);
  // Scored vocabularies: encodes against the ids in [first_id, end_id).
  transcribe_status encode_sentencepiece(std::string_view text, std::vector<std::int32_t>& out,
                                         std::int32_t first_id, std::int32_t end_id,
                                         bool collapse_spaces) const;

  std::string decode(const std::int32_t* ids, int count) const;
  std::int32_t token_id(std::string_view text) const;
  const std::string& piece(std::int32_t id) const;
  bool is_control(std::int32_t id) const;
  bool is_special(std::int32_t id) const;
  bool can_encode() const;

  // Prompting text (prompt_budget.cpp): 1 after logging when `text` holds a
  // control token; `what` names the text ("vocabulary", "prompt", "prefix").
  transcribe_status reject_control_tokens(std::string_view text, const char* what) const;
  transcribe_status encode_checked(std::string_view text, std::vector<std::int32_t>& out,
                                   const char* what) const;
};

}  // namespace transcribe
