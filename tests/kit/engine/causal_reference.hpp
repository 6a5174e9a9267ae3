// A naive double-precision causal decoder layer for checking the shared
// decoder blocks: RMS norms, NeoX rotation over the whole head, grouped
// attention scaled by 1/sqrt(head_dim) over the tokens so far, SwiGLU.
#pragma once

#include <cstdint>
#include <vector>

namespace testkit {

struct CausalRefDims {
  int n_embd = 32;
  int n_head = 4;
  int n_kv_head = 2;
  int head_dim = 8;
  int n_ff = 48;
  double eps = 1e-6;
  double rope_base = 10000.0;
  double attn_scale = 0.0;      // scores' scale; 0: 1/sqrt(head_dim)
  double residual_scale = 1.0;  // each branch is added times this
};

// Matrices in ggml's layout: [in, out], input fastest (out rows of `in`
// values). Empty vectors are absent optional weights.
struct CausalRefWeights {
  std::vector<float> attn_norm, ffn_norm, wq, wk, wv, wo, q_norm, k_norm, gate, up, down, ffn_scale;
};

// Random weights of a small, well-conditioned layer.
CausalRefWeights causal_ref_weights(const CausalRefDims& d, uint32_t seed, bool qk_norm, bool ffn_scale);
// Random values in [-1, 1).
std::vector<float> random_values(size_t n, uint32_t seed);

struct CausalRefResult {
  std::vector<double> y;  // token-major, n_embd per token
  std::vector<double> k;  // rotated keys, token-major, n_kv_head * head_dim per token
  std::vector<double> v;
};

// One layer over a sequence: token t (at positions[t]) attends to tokens
// 0..t. x holds n_embd values per token.
CausalRefResult causal_ref_layer(const CausalRefDims& d, const CausalRefWeights& w, const std::vector<float>& x,
                                 const std::vector<int>& positions);
CausalRefResult causal_ref_layer(const CausalRefDims& d, const CausalRefWeights& w, const std::vector<double>& x,
                                 const std::vector<int>& positions);

}  // namespace testkit
