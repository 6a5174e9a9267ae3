// A naive double-precision encoder-decoder transformer decoder: token
// embedding plus absolute positions and a layer norm, pre-norm layers with
// causal self-attention, cross-attention over the encoder rows and a ReLU
// or SiLU feed-forward, a final layer norm, the head with its bias and an
// optional log-softmax. Weights are read back from a builder.
#pragma once

#include "kit/engine/conformer_reference.hpp"
#include "kit/engine/gguf_builder.hpp"

#include <array>
#include <string>
#include <vector>

namespace testkit {

struct AedRefLayer {
  // norm_self w/b, self q/k/v/out (w, b each), norm_cross w/b, cross q/k/v/out,
  // norm_ff w/b, dense_in w/b, dense_out w/b: the engine's 26-slot order.
  std::array<std::vector<float>, 26> t;
};

struct AedRefWeights {
  int d = 0, heads = 0, inner = 0, vocab = 0;
  bool relu = true;
  std::vector<float> embed, pos, embed_norm_w, embed_norm_b, final_norm_w, final_norm_b, head_w, head_b;
  std::vector<AedRefLayer> layers;
};

// The Cohere file's decoder (head tied to the embedding).
AedRefWeights aed_ref_cohere_weights(const GgufBuilder& b, int layers, int d, int heads, int inner, bool relu);

// Logits [n][V] of the tokens at positions 0..n-1 over encoder rows [T][d].
Rows aed_ref_logits(const AedRefWeights& w, const std::vector<int32_t>& ids, const Rows& enc, bool log_softmax);

// Greedy continuation: the prompt, then `steps` arg-max tokens (each fed back).
std::vector<int32_t> aed_ref_greedy(const AedRefWeights& w, std::vector<int32_t> prompt, const Rows& enc, int steps);

}  // namespace testkit
