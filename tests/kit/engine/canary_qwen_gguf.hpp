// Small Canary-Qwen model files: every key with its GGUF type, the
// byte-level chat vocabulary of the tokenizer fixtures (its audio-pad token
// is the audio locator), the FastConformer encoder through its fixture, the
// perception projection and the chat decoder, with seeded values.
#pragma once

#include "kit/engine/fastconformer_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct CanaryQwenFixture {
  FastConformerFixture encoder = [] {
    FastConformerFixture f;
    f.layers = 1;
    f.mels = 128;
    f.biases = true;
    return f;
  }();
  int pos_emb_max_len = 5000;
  // Decoder.
  int dec_layers = 2;
  int hidden = 16;
  int dec_heads = 2;
  int kv_heads = 1;
  int head_dim = 8;
  int ffn = 32;
  int positions = 512;
  float rms_eps = 1e-6f;
  float rope_theta = 1000000.0f;
  int vocab = 0;  // 0: the chat vocabulary as it is; more pads it
  // Tensor types and layout.
  ggml_type matrix = GGML_TYPE_F32;  // decoder and projection matrices: F32, F16, BF16 or Q8_0
  bool gate_up_apart = false;        // a gap between each layer's gate and up
  std::optional<std::string> variant;  // "stt.variant"
  // Tokenizer: pieces of the chat vocabulary left out (the declared
  // vocabulary follows), and whether the merges are written.
  std::vector<std::string> leave_out;
  bool merges = true;
  uint32_t seed = 17;
};

inline constexpr int32_t kCanaryQwenLocator = kChatAudioPad;

// The variant's scale: the encoder of the Canary benchmark (32 blocks of
// width 1024, 8 heads, d_ff 4096, kernel 9, 256 channels), a decoder of 28
// layers, hidden 2048, 16 query and 8 KV heads of 128, ffn 6144, a
// vocabulary of 150000; Q8_0 matrices.
CanaryQwenFixture canary_qwen_bench_fixture();

// The vocabulary size the file declares.
int canary_qwen_vocab(const CanaryQwenFixture& f);

// The file; callers mutate the builder before writing.
GgufBuilder canary_qwen_gguf(const CanaryQwenFixture& f = {});

}  // namespace testkit
