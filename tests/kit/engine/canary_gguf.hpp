// Small Canary model files: every key with its GGUF type, a SentencePiece
// "unigram" tokenizer whose specials and language tokens ("en", "de", "ru")
// are control tokens, the encoder (through the FastConformer fixture), the
// optional projection and the decoder with its own head, with seeded
// values. Three layouts: the "canary" prompt format; "canary2" with one
// vocabulary (single_sp); "canary2" with a prefix tokenizer table over two
// concatenated per-language piece ranges.
#pragma once

#include "kit/engine/fastconformer_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

enum class CanaryLayout {
  kCanary,       // prompt format "canary", one piece range
  kSingleSp,     // "canary2", single_sp
  kPrefixTable,  // "canary2", lang_codes ["en", "de"] over two piece ranges
};

struct CanaryFixture {
  CanaryLayout layout = CanaryLayout::kSingleSp;
  FastConformerFixture encoder = [] {
    FastConformerFixture f;
    f.layers = 1;
    f.mels = 128;
    f.biases = true;
    return f;
  }();
  int pos_emb_max_len = 5000;
  int dec_layers = 1;
  int dec_d = 16;  // equal to the encoder's unless `projection`
  int dec_heads = 2;
  int dec_ff = 32;
  int max_position = 64;
  int fillers = 8;          // extra pieces "▁f0".. of each range
  bool projection = false;  // encoder_decoder_proj with "enc.proj.*"
  std::string activation = "relu";
  ggml_type dec_matrix = GGML_TYPE_F32;
  std::vector<std::string> pairs;                          // "stt.translation.pairs" when not empty
  std::vector<std::string> general_languages = {"en", "de", "ru"};
  // More language tokens "<|code|>" after the piece ranges, each with its
  // id key and in general.languages.
  std::vector<std::string> extra_languages;
  uint32_t seed = 5;
};

// Token ids of the fixture's vocabulary.
inline constexpr int32_t kCanaryEos = 1;
inline constexpr int32_t kCanarySot = 2;
inline constexpr int32_t kCanarySoc = 3;
inline constexpr int32_t kCanaryPnc = 5;
inline constexpr int32_t kCanaryNoPnc = 6;
inline constexpr int32_t kCanaryNoItn = 7;
inline constexpr int32_t kCanaryNoTimestamp = 8;
inline constexpr int32_t kCanaryNoDiarize = 9;
inline constexpr int32_t kCanaryTranscribe = 10;
inline constexpr int32_t kCanaryTranslate = 11;
inline constexpr int32_t kCanaryEmo = 12;
inline constexpr int32_t kCanaryEn = 13;
inline constexpr int32_t kCanaryDe = 14;
inline constexpr int32_t kCanaryRu = 15;
inline constexpr int32_t kCanaryPieces = 16;  // the first piece range starts here with "▁"
inline constexpr int32_t kCanaryHello = kCanaryPieces + 1;
inline constexpr int32_t kCanaryWorld = kCanaryPieces + 2;
inline constexpr int32_t kCanaryFirstFiller = kCanaryPieces + 19;

// Pieces of one range and the whole vocabulary.
int32_t canary_range_size(const CanaryFixture& f);
std::vector<std::string> canary_tokens(const CanaryFixture& f);

// The model file with random weights.
GgufBuilder canary_gguf(const CanaryFixture& f = {});

}  // namespace testkit
