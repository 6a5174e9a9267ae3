// Small GigaAM model files: every key with its GGUF type (head keys only
// for their head), a scored vocabulary of U+2581 pieces with Russian words
// and the blank as the last class, the front-end tables and every tensor,
// with seeded values.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

enum class GigaamHead { kCtc, kRnnt };

struct GigaamFixture {
  GigaamHead head = GigaamHead::kCtc;
  int layers = 2;
  int d_model = 16;
  int heads = 2;
  int d_ff = 32;
  int conv_kernel = 3;
  int subs_kernel = 3;
  int mels = 8;
  int n_fft = 400;
  int win_length = 320;
  int hop_length = 160;
  int pred_hidden = 8;
  int pred_layers = 1;
  int joint_hidden = 8;
  int classes = 12;
  ggml_type matrix = GGML_TYPE_F32;     // F32, F16 or Q8_0
  ggml_type pointwise = GGML_TYPE_F32;  // convolution kernels: F32 or F16
  bool variant = true;                  // an "stt.variant" key
  uint32_t seed = 3;
};

// Token ids of the fixture's vocabulary; the blank is classes - 1.
inline constexpr int32_t kGigaamPrivet = 1;  // "▁привет"
inline constexpr int32_t kGigaamMir = 2;     // "▁мир"
std::vector<std::string> gigaam_tokens(int classes);

// The model file with seeded weights.
GgufBuilder gigaam_gguf(const GigaamFixture& f = {});

}  // namespace testkit
