// Tiny Qwen3-ASR GGUF files for tests: every key of the family with its
// exact type, the 16 kHz log-mel front end, the chat vocabulary of the
// tokenizer fixtures, and every weight tensor in scheme order filled with
// seeded random values.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

struct Qwen3AsrFixture {
  // Encoder.
  int enc_layers = 2;
  int enc_d_model = 32;
  int enc_heads = 2;
  int enc_ffn = 64;
  int mel_bins = 16;
  int downsample_hidden = 4;
  int n_window = 4;
  // Decoder.
  int dec_layers = 2;
  int hidden = 32;
  int dec_heads = 2;
  int kv_heads = 1;
  int head_dim = 16;
  int sections[3] = {4, 2, 2};
  int ffn = 64;
  int positions = 512;
  float rope_theta = 1000000.0f;
  float rms_eps = 1e-6f;
  // Front end.
  int sample_rate = 16000;
  int n_fft = 400;
  int win_length = 400;
  int hop_length = 160;
  bool stored_filterbank = false;
  bool stored_window = false;
  // Tensor types and layout.
  ggml_type matrix = GGML_TYPE_F32;  // any matrix type the builder writes; narrower than a block: F16
  ggml_type conv = GGML_TYPE_F32;    // F32 or F16
  bool gate_up_apart = false;        // a gap between each layer's gate and up
  // Capabilities.
  bool lang_detect = true;
  bool languages = true;  // "general.languages": the catalog's 30 codes
  uint32_t seed = 11;
};

// The catalog model's 30 language codes, in the catalog's order.
std::vector<std::string> qwen3_asr_languages();

// The family's real scale (about 782M parameters): encoder 18 layers of
// width 896, 14 heads, ffn 3584, 128 mels, downsample_hidden 480, window 50;
// decoder 28 layers, hidden 1024, 16 and 8 heads of 128, ffn 3072,
// vocabulary 151936 (the chat vocabulary padded); Q8_0 matrices.
Qwen3AsrFixture qwen3_asr_bench_fixture();

// A builder holding the whole file; callers mutate it before writing. The
// vocabulary is the chat vocabulary, padded with filler pieces to `vocab`
// when that is larger (0: as it is).
GgufBuilder qwen3_asr_gguf(const Qwen3AsrFixture& fixture = {}, int vocab = 0);

}  // namespace testkit
