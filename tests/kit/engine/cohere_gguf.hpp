// Small Cohere model files: every key with its GGUF type, a SentencePiece
// style tokenizer with the prompt's tokens and an end token, the encoder
// (through the FastConformer fixture), the projection and the decoder,
// with seeded values.
#pragma once

#include "kit/engine/fastconformer_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

struct CohereFixture {
  FastConformerFixture encoder = [] {
    FastConformerFixture f;
    f.layers = 1;
    f.mels = 128;
    f.biases = true;
    return f;
  }();
  int pos_emb_max_len = 5000;
  int dec_layers = 1;
  int dec_d = 64;
  int dec_heads = 2;
  int dec_inner = 32;
  int max_seq_len = 64;
  int fillers = 50;  // extra word pieces "▁w0".."▁w49" with directions of their own
  std::string activation = "relu";
  ggml_type dec_matrix = GGML_TYPE_F32;
  ggml_type embedding = GGML_TYPE_F32;
  bool languages = false;  // a "general.languages" list (en, de)
  uint32_t seed = 5;
};

// Token ids of the fixture's tokenizer.
inline constexpr int32_t kCohereEos = 1;
inline constexpr int32_t kCohereHello = 14;
inline constexpr int32_t kCohereWorld = 15;
inline constexpr int32_t kCohereFirstFiller = 16;
std::vector<std::string> cohere_tokens(const CohereFixture& f);

// The model file with random decoder weights.
GgufBuilder cohere_gguf(const CohereFixture& f = {});

}  // namespace testkit
