// A naive double-precision Granite encoder and projector for checking the
// graph builders: stacked features, the conformer layer with Shaw block
// attention and folded BatchNorm, the mid-stack CTC feedback with captured
// layers, and the windowed Q-former with the exact GELU. Sequences are
// frame-major (T rows of channels); matrices are in ggml's layout ([in,
// out]: out rows of `in` values).
#pragma once

#include "kit/engine/causal_reference.hpp"
#include "kit/engine/conformer_reference.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/granite_gguf.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace testkit {

struct GraniteRefDims {
  int D = 16;   // hidden
  int H = 2;    // heads
  int hd = 8;   // head size
  int ff_mult = 4;
  int expansion = 2;
  int K = 3;    // depth-wise taps
  int m = 6;    // max_pos_emb
  int c = 4;    // block length
  int F() const { return D * ff_mult; }
  int I() const { return D * expansion; }
};

// One conformer layer's 34 slots (24 and 25 are filled by the reference's
// fold of the BatchNorm statistics).
struct GraniteRefLayer {
  std::array<std::vector<float>, 34> slot;
  static std::vector<int64_t> extents(const GraniteRefDims& d, int slot);
};

GraniteRefLayer granite_ref_layer(const GraniteRefDims& d, uint32_t seed);

// Shaw block attention of one utterance, LayerNorm to output projection.
Rows ref_shaw_block_attn(const GraniteRefDims& d, const GraniteRefLayer& w, const Rows& x);
// The convolution module, LayerNorm to point-wise 2.
Rows ref_granite_conv(const GraniteRefDims& d, const GraniteRefLayer& w, const Rows& x);
Rows ref_granite_layer(const GraniteRefDims& d, const GraniteRefLayer& w, const Rows& x);

struct GraniteRefEncoder {
  GraniteRefDims dims;
  int input_dim = 16;
  int output_dim = 8;
  std::vector<float> in_w, in_b, ctc_w, ctc_b, bypass_w, bypass_b;
  std::vector<GraniteRefLayer> layers;
  std::vector<int32_t> cat_hidden_layers;
};
GraniteRefEncoder granite_ref_encoder(const GraniteRefDims& d, int input_dim, int output_dim, int n_layers,
                                      uint32_t seed);
// enc.out rows and the taps after layer 0, the middle layer and the last.
struct GraniteRefEncoderOut {
  Rows out, input_linear, block0, block_mid, block_last;
};
GraniteRefEncoderOut ref_granite_encoder(const GraniteRefEncoder& e, const Rows& features);

// Stacked features from a mel-major matrix [n_mels][frames].
Rows ref_stack_features(const std::vector<float>& mel, int n_mels, int n_frames);

struct GraniteRefQFormerLayer {
  // self q, k, v, out; cross q, k, v, out: weight then bias each.
  std::array<std::vector<float>, 26> t;
};
struct GraniteRefProjector {
  int E = 16, P = 16, nh = 2, Pi = 32, Dd = 64, W = 15, q = 3;
  double eps = 1e-5;
  std::vector<float> query;  // [3][P]
  std::vector<float> linear_w, linear_b, norm_w, norm_b;
  std::vector<GraniteRefQFormerLayer> layers;
};
GraniteRefProjector granite_ref_projector(int E, int P, int nh, int Pi, int Dd, int W, int q, int n_layers,
                                          uint32_t seed);
// Audio embeddings: n_audio rows of Dd.
Rows ref_granite_projector(const GraniteRefProjector& p, const Rows& enc);

// The decoder of a kit file (its stored weights and the fixture's
// multipliers) in double precision.
struct GraniteRefDecoder {
  CausalRefDims dims;
  std::vector<CausalRefWeights> layers;
  std::vector<float> token_embd, output_norm, head;  // head: the token table when tied
  int vocab = 0;
  double embedding_multiplier = 1.0, logits_scaling = 0.0;
};
GraniteRefDecoder granite_ref_decoder(const GgufBuilder& file, const GraniteFixture& f);
// The embedding rows of `ids` (hidden values each, token-major).
std::vector<double> granite_ref_embed(const GraniteRefDecoder& d, const std::vector<int32_t>& ids);
// Logits of the last of the input rows (token-major, audio already spliced):
// rows times the embedding multiplier, the layers with the attention
// multiplier as the scores' scale and the residual multiplier on both
// branches, the final RMS norm, the head over 1/logits_scaling when above 0.
std::vector<double> ref_granite_logits(const GraniteRefDecoder& d, const std::vector<double>& rows);

}  // namespace testkit
