// A naive double-precision conformer for checking the shared conformer
// builders: layer norm (eps 1e-5), half-step feed-forward with SiLU,
// relative-position attention with pos_bias_u / pos_bias_v (full, band and
// chunk windows), the GLU convolution module with both norms, and the
// subsampling front with its masks and causal trims. One batch item at a
// time; sequences are frame-major (T rows of channels).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace testkit {

using Rows = std::vector<std::vector<double>>;

// The block's tensors in the order of the engine's weight view; matrices
// in ggml's layout ([in, out]: out rows of `in` values).
enum ConformerSlot : int {
  kNormFf1W, kNormFf1B, kFf1W1, kFf1B1, kFf1W2, kFf1B2,
  kNormAttW, kNormAttB, kQW, kQB, kKW, kKB, kVW, kVB, kOutW, kOutB,
  kPosW, kPosU, kPosV,
  kNormConvW, kNormConvB, kPw1W, kPw1B, kDwW, kDwB, kPw2W, kPw2B,
  kBnScale, kBnShift, kLnW, kLnB,
  kNormFf2W, kNormFf2B, kFf2W1, kFf2B1, kFf2W2, kFf2B2, kNormOutW, kNormOutB,
  kConformerSlots
};

struct ConformerRefDims {
  int d_model = 16;
  int n_head = 2;
  int d_ff = 32;
  int kernel = 9;
};

struct ConformerRefWeights {
  std::array<std::vector<float>, kConformerSlots> slot;  // empty: absent bias
  // ggml extents of each slot.
  static std::vector<int64_t> extents(const ConformerRefDims& d, int slot);
};

ConformerRefWeights conformer_ref_weights(const ConformerRefDims& d, uint32_t seed, bool biases);

// Attention geometry.
struct AttnRef {
  int left = -1, right = -1;          // band when both >= 0
  int chunk = 0, window = 0, pad = 0;  // chunked when chunk > 0
  const std::vector<double>* chunk_mask = nullptr;  // [chunks][chunk][window], additive
  const std::vector<double>* extra = nullptr;       // [T_q][T_kv] (full) or [chunks][chunk][window]
};

Rows ref_layer_norm(const Rows& x, const std::vector<float>& w, const std::vector<float>& b);
Rows ref_linear(const Rows& x, const std::vector<float>& w, const std::vector<float>& b, int out);
Rows ref_ffn(const Rows& x, const ConformerRefWeights& w, int first_slot, int d_ff);

// Queries from xq, keys and values from xkv (projected), or the given
// projected k/v when not null; pos rows already projected when `projected`.
Rows ref_rel_pos_mhsa(const ConformerRefDims& d, const ConformerRefWeights& w, const Rows& xq, const Rows& xkv,
                      const Rows& pos, const AttnRef& geo, const Rows* k = nullptr, const Rows* v = nullptr,
                      bool projected = false);

struct ConvRef {
  int pad_left = -1, pad_right = -1;
  bool layer_norm = false;
  const Rows* cache = nullptr;              // left frames [pad_left][C] instead of zeros
  const std::vector<double>* time_mask = nullptr;  // per frame
  Rows* cache_out = nullptr;                // receives the last pad_left frames of the extended input
};
Rows ref_conv_module(const ConformerRefDims& d, const ConformerRefWeights& w, const Rows& u, const ConvRef& c);

struct BlockRef {
  AttnRef attn;
  ConvRef conv;
  const Rows* k_cache = nullptr;    // projected keys of earlier frames
  const Rows* v_cache = nullptr;
  const Rows* att_cache = nullptr;  // attention inputs of earlier frames
};
Rows ref_conformer_block(const ConformerRefDims& d, const ConformerRefWeights& w, const Rows& x, const Rows& pos,
                         const BlockRef& b, Rows* keys = nullptr, Rows* values = nullptr, Rows* history = nullptr);

// Subsampling front. Maps are [channels][time][frequency].
using Map = std::vector<std::vector<std::vector<double>>>;
struct PreEncodeRefWeights {
  int channels = 4;
  std::vector<float> conv0_w, conv0_b, conv2_w, conv2_b, conv3_w, conv3_b, conv5_w, conv5_b, conv6_w, conv6_b,
      out_w, out_b;
};
// The output linear takes channels x the final frequency width.
PreEncodeRefWeights pre_encode_ref_weights(int channels, int bins, int d_model, bool causal, uint32_t seed);
struct PreEncodeRefMasks {
  std::vector<double> s1, s2, s3, e2, e3;  // per frame at each stage; empty: none
};
// mel [time][bins] -> [frames][d_model]; stage output sizes go to `sizes`
// as (width, height) after conv0, conv2/3 and conv5/6 (before any crop).
Rows ref_pre_encode(const PreEncodeRefWeights& w, const std::vector<std::vector<double>>& mel, int d_model,
                    bool causal, bool separate_masks, const PreEncodeRefMasks* masks,
                    std::vector<std::array<int, 2>>* sizes = nullptr);

}  // namespace testkit
