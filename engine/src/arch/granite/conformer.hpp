// The conformer of the Granite speech families: log-mel frames stacked in
// pairs, conformer layers whose self-attention is confined to blocks of
// `context` frames with learned (Shaw) relative positions, and the
// convolution module with its BatchNorm folded at load. The pieces here are
// shared by every Granite family; each family keeps its own tensor names,
// encoder graph and feedback heads.
//
// Sequences are [channels, frames, batch]; a batch holds utterances of equal
// length. Block masks are [c, c, blocks * batch], one c x c slice per block,
// key index fastest.
#pragma once

#include "mel.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <array>
#include <cstdint>
#include <vector>

namespace transcribe {

// The 34 tensors of one conformer layer, in slot order. The BatchNorm
// statistics (18-21) are read only by the fold, which creates 24 and 25.
enum GraniteConformerSlot : int {
  kGcNormFf1W = 0, kGcNormFf1B, kGcFf1UpW, kGcFf1UpB, kGcFf1DownW, kGcFf1DownB,
  kGcNormAttnW, kGcNormAttnB, kGcAttnQW, kGcAttnKvW, kGcAttnOutW, kGcAttnOutB, kGcRelPosEmb,
  kGcNormConvW, kGcNormConvB, kGcPw1W, kGcPw1B, kGcDwW,
  kGcBnW, kGcBnB, kGcBnMean, kGcBnVar, kGcPw2W, kGcPw2B, kGcBnScale, kGcBnShift,
  kGcNormFf2W, kGcNormFf2B, kGcFf2UpW, kGcFf2UpB, kGcFf2DownW, kGcFf2DownB,
  kGcNormPostW, kGcNormPostB,
  kGraniteConformerSlots
};

struct GraniteConformerLayer {
  std::array<ggml_tensor*, kGraniteConformerSlots> slot{};
  ggml_tensor* operator[](int i) const { return slot[static_cast<size_t>(i)]; }
};

// What the block attention of one layer reads; the biases may be null.
struct BlockAttnWeights {
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
  ggml_tensor* q_w = nullptr;    // [D, H*hd]
  ggml_tensor* kv_w = nullptr;   // [D, 2*H*hd]: keys first, then values
  ggml_tensor* rel_pos = nullptr;  // [hd, 2m+1]
  ggml_tensor* out_w = nullptr;  // [H*hd, D]
  ggml_tensor* out_b = nullptr;
};

BlockAttnWeights block_attn_weights(const GraniteConformerLayer& layer);

namespace granite_conformer {

// Block self-attention of one layer, from its LayerNorm to the output
// projection (the residual is the caller's). x [D, T, B]; zero_pad
// [D, n*c - T, B] (null when n*c == T); mask [c, c, n*B]; pos_rows I32
// [2c-1]. Null (after a message) when padding is needed and zero_pad is
// null.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* mask,
                             const BlockAttnWeights& w, int n_heads, int head_dim, int block, int n_blocks, int T,
                             float eps, ggml_tensor* pos_rows);

}  // namespace granite_conformer

namespace granite {

// Rows of the relative-position table for one block: entry j stands for
// the distance (query - key) = c - 1 - j, i.e. m + clamp(c - 1 - j, -c, c).
std::vector<int32_t> position_rows(int32_t c, int32_t m);

// The last block's c x c mask slice (query-major): -inf at keys j >= r
// when 0 < r < c, zero elsewhere.
std::vector<float> last_block_mask(int32_t c, int32_t r);

// Fills a whole mask input [c, c, n_blocks * batch]: zero except the last
// block of every utterance.
std::vector<float> block_mask(int32_t c, int32_t n_blocks, int32_t T, int32_t batch);

// Geometry one conformer layer needs.
struct ConformerGeometry {
  int32_t n_heads = 0;
  int32_t head_dim = 0;
  int32_t context = 0;   // block length c
  int32_t n_blocks = 0;  // blocks per utterance
  int32_t T = 0;         // frames per utterance
  int32_t kernel = 0;    // depth-wise taps (odd)
  int32_t inner = 0;     // channels of the convolution module
  float eps = 1e-5f;
  // ggml's direct depth-wise kernel instead of im2col and a product; the
  // results are equal.
  bool direct_depthwise = false;
};

// The intermediate results of one layer, for taps.
struct ConformerStages {
  ggml_tensor* ff1 = nullptr;   // after the first feed-forward half
  ggml_tensor* attn = nullptr;  // after the attention residual
  ggml_tensor* conv = nullptr;  // after the convolution residual
  ggml_tensor* ff2 = nullptr;   // after the second feed-forward half
  ggml_tensor* out = nullptr;   // after the closing LayerNorm
};

// The convolution module of one layer, from its LayerNorm to point-wise
// convolution 2 (the residual is the caller's). x [D, T, B].
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteConformerLayer& layer,
                         ggml_tensor* bn_scale, ggml_tensor* bn_shift, const ConformerGeometry& g);

// One whole layer: feed-forward half, block attention, convolution module,
// feed-forward half, LayerNorm. Null when the attention refuses.
ggml_tensor* conformer_layer(ggml_context* ctx, ggml_tensor* x, const GraniteConformerLayer& layer,
                             const ConformerGeometry& g, ggml_tensor* zero_pad, ggml_tensor* mask,
                             ggml_tensor* pos_rows, ConformerStages* stages = nullptr);

// The extents one layer's tensors are checked against.
struct ConformerLayerShape {
  int64_t hidden = 0;      // D
  int64_t attn_width = 0;  // heads x head size
  int64_t head_dim = 0;
  int64_t ffn = 0;          // D x the feed-forward multiple
  int64_t inner = 0;        // D x the convolution expansion
  int64_t kernel = 0;       // depth-wise taps
  int64_t max_pos_emb = 0;  // m: the relative-position table holds 2m + 1 rows
};

// Sizes `layers` to `n_layers` and binds every slot but the folded pair
// (24, 25) through the weight-tensor check, layer by layer in slot order,
// under the names "enc.blocks.<i>.<part>". A part inside one of the modules
// ff1, attn, conv and ff2 joins the module and its tensor with
// `module_separator`: "ff1.up.weight" with '.', "ff1_up.weight" with '_';
// the norms are "norm_ff1.weight" and so on either way. 0, or
// TRANSCRIBE_ERR_GGUF_LOAD at the first tensor that fails (after the
// check's message); the slots bound until then stay set.
transcribe_status bind_conformer_layers(const ggml_context* weights, const char* family, char module_separator,
                                        const ConformerLayerShape& shape, int32_t n_layers,
                                        std::vector<GraniteConformerLayer>& layers);

// Storage of the folded BatchNorm tensors; owned by the model.
struct FoldedBatchNorm {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  void release();
};

// Creates slots 24 and 25 of every layer (scale = gamma / sqrt(var + 1e-5),
// shift = beta - mean * scale) in one buffer on `backend`. No layers: 0.
// 7 with "<family>: BatchNorm-fusion ... failed — out of memory." messages.
transcribe_status fuse_batch_norm(std::vector<GraniteConformerLayer>& layers, int32_t inner, ggml_backend_t backend,
                                  FoldedBatchNorm& storage, const char* family);

// Log-mel frames of one utterance stacked in pairs: T rows of 2 * n_mels
// (frame 2t then frame 2t + 1); an odd last frame is dropped. 1 without
// audio or without one whole pair; the front end's status when it fails;
// 4 when its buffer is shorter than its frame count.
transcribe_status stack_features(const MelFrontend& frontend, const float* pcm, int64_t n_samples, int n_threads,
                                 std::vector<float>& out, int32_t* T, const char* family);

}  // namespace granite
}  // namespace transcribe
