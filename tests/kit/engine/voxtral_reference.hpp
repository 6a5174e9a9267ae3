// A plain host computation of the Voxtral encoder and projector for one
// window, in double precision: both convolutions padded by one on each
// side, exact GELU, the whole positional table, pre-norm blocks with
// biases (none on the key projection), bidirectional attention, the final
// norm, then consecutive frames stacked earliest first through two linears.
#pragma once

#include <cstdint>
#include <vector>

namespace testkit {

// Matrices in ggml order (the input dimension innermost).
struct VoxtralRefLayer {
  std::vector<float> norm_attn_w, norm_attn_b, q_w, q_b, k_w, v_w, v_b, out_w, out_b;
  std::vector<float> norm_ffn_w, norm_ffn_b, fc1_w, fc1_b, fc2_w, fc2_b;
};

struct VoxtralRefWeights {
  int mels = 0, d_model = 0, heads = 0, ffn = 0, positions = 0, downsample = 0, hidden = 0;
  std::vector<float> conv0_w, conv0_b, conv1_w, conv1_b, pos_emb, ln_post_w, ln_post_b;
  std::vector<VoxtralRefLayer> layers;
  std::vector<float> proj1_w, proj2_w;
};

struct VoxtralRefOutput {
  std::vector<std::vector<double>> blocks;  // each [T_enc][E]
  std::vector<double> enc_out;              // [T_enc][E]
  std::vector<double> proj_out;             // [T_audio][D]
};

// mel: frame-major [frames][mels] with frames = 2 * positions.
VoxtralRefOutput voxtral_encoder_reference(const VoxtralRefWeights& w, const std::vector<float>& mel);

}  // namespace testkit
