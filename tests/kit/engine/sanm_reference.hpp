// A naive double-precision SAN-M layer: layer norm (eps 1e-12), multi-head
// attention with the FSMN memory and the pad masks, the ReLU feed-forward,
// the first and the regular layer.
#pragma once

#include <cstdint>
#include <vector>

namespace testkit {

// Tensors in ggml order (input dimension fastest), as floats.
struct SanmReferenceWeights {
  int W = 0, d = 0, d_ff = 0, heads = 0, kernel = 0;
  std::vector<float> norm_attn_w, norm_attn_b, qkv_w, qkv_b, out_w, out_b, fsmn_w, norm_ffn_w, norm_ffn_b, fc1_w,
      fc1_b, fc2_w, fc2_b;
};

// Seeded weights of that shape (biases and norms included).
SanmReferenceWeights sanm_random_weights(int W, int d, int d_ff, int heads, int kernel, uint32_t seed);

// Per frame of `width` values: normalised (eps 1e-12), times the weight,
// plus the bias.
std::vector<double> sanm_reference_norm(const std::vector<double>& x, int width, const std::vector<float>& w,
                                        const std::vector<float>& b);

// x: [W, T, B]; lengths empty means every utterance fills T frames (no
// masks). Returns [d, T, B].
std::vector<double> sanm_reference_layer(const SanmReferenceWeights& w, const std::vector<double>& x, int T, int B,
                                         const std::vector<int>& lengths, bool first);

}  // namespace testkit
