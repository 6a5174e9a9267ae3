// Tiny MedASR GGUF files for tests: every key of the family with its exact
// type, a scored vocabulary of U+2581 pieces with the blank at 0 and three
// special ids at 1, 2 and 3, the stored filter bank (bands fastest) and
// window, the subsampling, the blocks with their raw BatchNorm statistics,
// the output norm and the CTC projection.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

inline constexpr int32_t kMaBlank = 0;
inline constexpr int32_t kMaUnk = 1;
inline constexpr int32_t kMaBos = 2;
inline constexpr int32_t kMaEos = 3;
inline constexpr int32_t kMaHello = 4;  // "▁hello"
inline constexpr int32_t kMaWorld = 5;  // "▁world"
inline constexpr int32_t kMaTokens = 16;

enum class MedAsrBatchNorm { kIdentity, kRandom, kNegativeVariance };

struct MedAsrFixture {
  int n_layers = 2;
  int hidden = 16;
  int n_heads = 2;
  int n_kv_heads = 0;  // 0: n_heads
  int intermediate = 32;
  int conv_kernel = 3;
  int sub_kernel = 3;
  int sub_channels = 8;
  int num_mels = 8;
  int n_fft = 400;
  int win_length = 400;
  int hop_length = 160;
  int sample_rate = 16000;
  int max_pos_emb = 512;
  float ff_w0 = 1.0f, ff_w1 = 0.5f;
  float conv_w0 = 1.0f, conv_w1 = 1.0f;
  float rope_theta = 10000.0f;
  float log_clamp_min = 1e-10f;
  int vocab = kMaTokens;
  ggml_type matrix = GGML_TYPE_F32;  // F32, F16 or Q8_0 (rows of 32 only, else F32)
  ggml_type kernel = GGML_TYPE_F32;  // F32 or F16
  MedAsrBatchNorm batch_norm = MedAsrBatchNorm::kIdentity;
  std::string hidden_act = "silu";
  std::string window = "hann";
  std::string normalize = "none";
  std::string pad_mode = "none";
  std::optional<std::string> variant;  // "stt.variant"
  uint32_t seed = 7;
};

struct MedAsrKitBlock {
  std::vector<float> norm_ff1, ff1_up, ff1_down, norm_attn, q, k, v, o, norm_conv, pw1, dw, pw2;
  std::vector<float> bn_w, bn_b, bn_mean, bn_var;
  std::vector<float> norm_ff2, ff2_up, ff2_down, norm_post;
};

// Every weight in ggml order (input dimension fastest).
struct MedAsrKitWeights {
  std::vector<float> filterbank;  // [num_mels, bins]: bands fastest
  std::vector<float> window;
  std::vector<float> dense0_w, dense0_b, conv0_w, conv0_b, conv1_w, conv1_b, dense1_w, dense1_b;
  std::vector<MedAsrKitBlock> blocks;
  std::vector<float> out_norm, ctc_w, ctc_b;
};

MedAsrKitWeights medasr_random_weights(const MedAsrFixture& f);
GgufBuilder medasr_gguf(const MedAsrFixture& f, const MedAsrKitWeights& w);
GgufBuilder medasr_gguf(const MedAsrFixture& f = {});
// The weights as the builder stores them (after rounding to their types).
MedAsrKitWeights medasr_stored_weights(const GgufBuilder& b, const MedAsrFixture& f);
std::vector<std::string> medasr_pieces(int vocab = kMaTokens);
// The matrix type a fixture asks for where rows of `row` values allow it.
ggml_type medasr_matrix_type(ggml_type wanted, int64_t row);

// About 100M parameters: 17 layers, hidden 512, 8 heads, intermediate 2048,
// kernel 31, 128 mels, 512 subsampling channels, 512 classes; Q8_0
// matrices and F16 kernels.
MedAsrFixture medasr_bench_fixture();

}  // namespace testkit
