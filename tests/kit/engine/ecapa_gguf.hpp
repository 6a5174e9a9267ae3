// Language-identifier model files for tests: every key of the family with
// its exact GGUF type, the label arrays, the stored filterbank and the full
// tensor table with seeded random weights, at a tiny or a realistic shape.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

struct EcapaShape {
  int32_t num_mels = 0;
  int32_t n_fft = 0;
  int32_t win = 0;
  int32_t hop = 0;
  int32_t C = 0;  // block channels; the aggregation has 3 C
  std::array<int32_t, 5> kernels{};
  std::array<int32_t, 5> dilations{};
  int32_t se = 0;
  int32_t attention = 0;
  int32_t embedding = 0;
  int32_t hidden = 0;
  std::vector<std::string> codes;
  std::vector<std::string> names;
  std::vector<std::string> aliases;  // "alias=code"; empty: the key is left out
  float asp_eps = 1e-12f;
  float leaky_slope = 0.01f;
  float log_clamp_min = 1e-10f;
  float top_db = 80.0f;

  int32_t mfa() const { return 3 * C; }
  int32_t width() const { return C / 8; }
  int32_t n_labels() const { return static_cast<int32_t>(codes.size()); }
  int64_t padding(int s) const { return (int64_t{kernels[s]} - 1) * dilations[s] / 2; }
  int64_t im2col_width() const { return (int64_t{num_mels} * kernels[0] + 31) / 32 * 32; }
};

// num_mels 8, n_fft 32, win 32, hop 16, C 16 (w = 2, C_mfa 48), kernels
// 5, 3, 3, 3, 1, dilations 1, 2, 3, 4, 1, se 4, attention 8, embedding 8,
// hidden 8; labels en, de, fr.
EcapaShape tiny_ecapa_shape();
// 60 mels, n_fft 400, win 400, hop 160, C 1024, the same kernels and
// dilations, se 128, attention 128, embedding 256, hidden 512, 100 labels.
EcapaShape realistic_ecapa_shape();

// Tensor types by group.
struct EcapaTypes {
  ggml_type conv0 = GGML_TYPE_F32;     // blk.0.conv.weight (F32, F16)
  ggml_type res2 = GGML_TYPE_F32;      // the Res2Net branches (F32, F16)
  ggml_type matrices = GGML_TYPE_F32;  // tdnn, se, mfa, asp, attention, classifier
  ggml_type fc = GGML_TYPE_F32;        // fc.weight (its first extent 2 C_mfa is a multiple of 32)
};

struct EcapaOptions {
  uint32_t seed = 1;
  EcapaTypes types;
  // A label index >= 0: cls.out.bias makes that label win for any audio.
  int32_t winning_label = -1;
};

GgufBuilder ecapa_gguf(const EcapaShape& shape, const EcapaOptions& options = {});

// Deterministic test audio: tones and noise, n samples.
std::vector<float> ecapa_test_audio(size_t n, uint32_t seed);

}  // namespace testkit
