// Tiny Moonshine GGUF files for tests: every key of the family with its
// exact type, the raw 16 kHz front end, the byte-level vocabulary of the
// tokenizer fixtures with the four special tokens appended, and every
// weight tensor in table order, filled with seeded random values.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// The special tokens, appended after the fixture vocabulary (274 tokens)
// as control tokens.
inline constexpr int32_t kMoonshineStart = 274;  // "<|startoftranscript|>", decoder start
inline constexpr int32_t kMoonshineEos = 275;    // "</s>"
inline constexpr int32_t kMoonshineBos = 276;    // "<s>"
inline constexpr int32_t kMoonshinePad = 277;    // "<pad>"
inline constexpr int32_t kMoonshineTokens = 278;
// Text tokens of the fixture vocabulary.
inline constexpr int32_t kMoonshineHello = 259;  // "Hello"
inline constexpr int32_t kMoonshineWorld = 264;  // " world"

struct MoonshineFixture {
  int d_model = 32;
  int n_heads = 2;
  int enc_layers = 1;
  int dec_layers = 1;
  int enc_ffn = 32;
  int dec_ffn = 32;
  std::array<int, 3> kernels{8, 3, 3};
  std::array<int, 3> strides{4, 2, 2};
  std::array<int, 3> channels{32, 64, 32};
  int positions = 64;
  int vocab = kMoonshineTokens;  // more pads the vocabulary with filler tokens
  float partial_rotary = 0.9f;
  float rope_theta = 10000.0f;
  int pad_multiple = 0;               // 0: key left out
  ggml_type matrix = GGML_TYPE_F32;   // any matrix type the builder writes
  ggml_type conv = GGML_TYPE_F32;     // F32 or F16
  bool stem_as_i32 = false;           // stem arrays as INT32 instead of UINT32
  bool capabilities = false;          // translate, lang_detect and streaming true
  uint32_t seed = 7;
};

// The family's smallest real scale: 6 + 6 layers of width 288, 8 heads,
// ffn 1152, vocabulary 32768, stem kernels (127, 7, 3), strides (64, 3, 2),
// channels (288, 576, 288), 448 positions; F16 matrices and kernels.
MoonshineFixture moonshine_bench_fixture();

// A builder holding the whole file; callers mutate it before writing.
GgufBuilder moonshine_gguf(const MoonshineFixture& fixture = {});

// The text of token `id` in the fixture's vocabulary (byte-level form).
std::string moonshine_fixture_token(int32_t id);

// Writer parts both Moonshine families share.
namespace moonshine_kit {

// Writes tensors in order, each filled from one running xorshift state with
// uniform values in [center - scale, center + scale).
class Tensors {
 public:
  Tensors(GgufBuilder& b, uint32_t state) : b_(b), state_(state) {}
  void operator()(const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f);
  // A per-layer tensor: `pattern` with the layer put in.
  void layer(const char* pattern, int i, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f);

 private:
  GgufBuilder& b_;
  uint32_t state_;
};

// "<p>bos_token_id" .. "<p>pad_head_dim_to_multiple_of" (left out at 0).
void token_keys(GgufBuilder& b, const std::string& p, float partial_rotary, float rope_theta, int pad_multiple);
// The byte-level vocabulary with the special tokens, at least `vocab` long.
void vocabulary(GgufBuilder& b, int vocab);
// Encoder layers of width `d`, attention width `attn` and `ffn`.
void encoder_layers(Tensors& t, int layers, int d, int attn, int ffn, ggml_type matrix);
// Decoder layers of width `d` with self- and cross-attention and a gated ffn.
void decoder_layers(Tensors& t, int layers, int d, int ffn, ggml_type matrix);

}  // namespace moonshine_kit

}  // namespace testkit
