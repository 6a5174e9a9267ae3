// Graph builders of the conformer encoders: the 8x subsampling front, one
// FastConformer block (half-step feed-forward, relative-position
// self-attention, convolution module, half-step feed-forward, output norm)
// with the caches of cache-aware streaming, and the small pieces several
// encoders share. Sequences are [channels, time, batch]; the convolution
// paths work on [time, channels, batch]; 2-D maps are [frequency, time,
// channels, batch].
#pragma once

#include <ggml.h>

#include <cstdint>

namespace transcribe {

// kv_cast_type value that picks F16 unless the key weight is F32. It is the
// F8_E4M3 id of ggml and is resolved before any cast.
inline constexpr int32_t kKvCastAuto = 43;

// The 39 tensors one block call reads; a null bias is skipped.
struct ConformerBlockWeights {
  ggml_tensor* norm_ff1_weight = nullptr;
  ggml_tensor* norm_ff1_bias = nullptr;
  ggml_tensor* ff1_linear1_weight = nullptr;
  ggml_tensor* ff1_linear1_bias = nullptr;
  ggml_tensor* ff1_linear2_weight = nullptr;
  ggml_tensor* ff1_linear2_bias = nullptr;
  ggml_tensor* norm_attn_weight = nullptr;
  ggml_tensor* norm_attn_bias = nullptr;
  ggml_tensor* attn_linear_q_weight = nullptr;
  ggml_tensor* attn_linear_q_bias = nullptr;
  ggml_tensor* attn_linear_k_weight = nullptr;
  ggml_tensor* attn_linear_k_bias = nullptr;
  ggml_tensor* attn_linear_v_weight = nullptr;
  ggml_tensor* attn_linear_v_bias = nullptr;
  ggml_tensor* attn_linear_out_weight = nullptr;
  ggml_tensor* attn_linear_out_bias = nullptr;
  ggml_tensor* attn_linear_pos_weight = nullptr;
  ggml_tensor* attn_pos_bias_u = nullptr;  // [d_k, heads]
  ggml_tensor* attn_pos_bias_v = nullptr;  // [d_k, heads]
  ggml_tensor* norm_conv_weight = nullptr;
  ggml_tensor* norm_conv_bias = nullptr;
  ggml_tensor* conv_pointwise1_weight = nullptr;  // [C, 2C]
  ggml_tensor* conv_pointwise1_bias = nullptr;
  ggml_tensor* conv_depthwise_weight = nullptr;  // [K, C]
  ggml_tensor* conv_depthwise_bias = nullptr;
  ggml_tensor* conv_pointwise2_weight = nullptr;  // [C, C]
  ggml_tensor* conv_pointwise2_bias = nullptr;
  ggml_tensor* conv_bn_scale = nullptr;  // folded batch norm: x * scale + shift
  ggml_tensor* conv_bn_shift = nullptr;
  ggml_tensor* conv_ln_weight = nullptr;  // layer norm instead (conv_norm_kind 1)
  ggml_tensor* conv_ln_bias = nullptr;
  ggml_tensor* norm_ff2_weight = nullptr;
  ggml_tensor* norm_ff2_bias = nullptr;
  ggml_tensor* ff2_linear1_weight = nullptr;
  ggml_tensor* ff2_linear1_bias = nullptr;
  ggml_tensor* ff2_linear2_weight = nullptr;
  ggml_tensor* ff2_linear2_bias = nullptr;
  ggml_tensor* norm_out_weight = nullptr;
  ggml_tensor* norm_out_bias = nullptr;
};

struct ConformerBlockParams {
  int32_t d_model = 0;
  int32_t n_head = 0;
  int32_t conv_kernel = 0;
  int32_t kv_cast_type = 0;  // 0 none, 1 F16, 43 automatic, else a ggml type (full attention)
  bool use_flash = false;
  bool pw_as_matmul = false;
  bool direct_conv0 = false;  // the family's own, not read here
  bool dw_direct = false;
  bool direct_dw_pre_encode = false;  // the family's own, not read here
  int32_t att_left = -1;
  int32_t att_right = -1;
  int32_t mask_mode = 0;  // 1: att_mask is added to the positional scores
  int32_t chunk_size = 0;  // > 0: chunked attention
  int32_t chunk_pad = 0;
  int32_t window = 0;  // keys per chunk
  ggml_tensor* att_mask = nullptr;    // additive F32 [window, chunk_size, 1, chunks * batch] when chunked
  ggml_tensor* extra_mask = nullptr;  // additive, on the positional scores
  int32_t conv_pad_left = -1;
  int32_t conv_pad_right = -1;
  ggml_tensor* conv_time_mask = nullptr;  // multiplied in after the GLU
  int32_t conv_norm_kind = 0;             // 1 layer norm, else folded batch norm
  ggml_tensor* att_cache_in = nullptr;    // [d_model, cached frames, batch]
  ggml_tensor* att_cache_out = nullptr;
  ggml_tensor* conv_cache_in = nullptr;  // [left pad, channels, batch]
  ggml_tensor* conv_cache_out = nullptr;
  int32_t chunk_frames = 0;  // the family's own, not read here
  ggml_tensor* k_cache_in = nullptr;  // projected keys [d_model, cached frames, batch]
  ggml_tensor* v_cache_in = nullptr;
  ggml_tensor* k_cache_out = nullptr;
  ggml_tensor* v_cache_out = nullptr;
  ggml_tensor* pos_proj = nullptr;  // already projected positional embedding
  ggml_cgraph* graph = nullptr;     // receives the cache writes
};

struct ConformerStageHook {
  void (*fn)(void* user_data, const char* stage, ggml_tensor* tensor) = nullptr;
  void* user_data = nullptr;
};

struct PreEncodeWeights {
  ggml_tensor* conv0_weight = nullptr;  // [3, 3, 1, C]
  ggml_tensor* conv0_bias = nullptr;
  ggml_tensor* conv2_weight = nullptr;  // depth-wise [3, 3, 1, C]
  ggml_tensor* conv2_bias = nullptr;
  ggml_tensor* conv3_weight = nullptr;  // point-wise [1, 1, C, C]
  ggml_tensor* conv3_bias = nullptr;
  ggml_tensor* conv5_weight = nullptr;
  ggml_tensor* conv5_bias = nullptr;
  ggml_tensor* conv6_weight = nullptr;
  ggml_tensor* conv6_bias = nullptr;
  ggml_tensor* out_weight = nullptr;  // [C * F, d_model]
  ggml_tensor* out_bias = nullptr;
};

struct PreEncodeOptions {
  bool direct_pw = false;  // the family's use_direct_pw_conv, not read here
  bool direct_conv0 = false;
  bool direct_dw = false;  // the family's own, not read here
  bool direct_dw_pre_encode = false;
  bool causal = false;
  bool separate_masks = false;
};

// Per-frame validity inputs [1, frames at the stage, 1, batch] (1 valid,
// 0 padding), filled by the family before computing.
struct PreEncodeMasks {
  ggml_tensor* valid_s1 = nullptr;
  ggml_tensor* valid_s2 = nullptr;
  ggml_tensor* valid_s3 = nullptr;
  ggml_tensor* extent_s2 = nullptr;
  ggml_tensor* extent_s3 = nullptr;
};

// mel [time, bins, 1, batch] -> [d_model, frames, batch], or null.
ggml_tensor* conformer_pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                                  const PreEncodeOptions& opts, const char* prefix, const char* tag,
                                  PreEncodeMasks* masks);

// x [d_model, T, batch] -> [d_model, T, batch], or null.
ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerBlockWeights& w,
                             const ConformerBlockParams& p, const ConformerStageHook* hook = nullptr);

// Relative-position multi-head attention over `x` (keys and values source);
// queries from `q_in` when given; `k`, `v` already projected when given.
// With `residual`, the result is residual + attention, the sum made with
// the output projection (graph::linear_residual).
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerBlockWeights& w,
                          const ConformerBlockParams& p, ggml_tensor* q_in = nullptr, ggml_tensor* k = nullptr,
                          ggml_tensor* v = nullptr, ggml_tensor* residual = nullptr);

// u [C, T, batch] (already normalised) -> [C, T, batch]; with `residual`,
// residual + the module's output, made with its last product.
ggml_tensor* conformer_conv_module(ggml_context* ctx, ggml_tensor* u, const ConformerBlockWeights& w,
                                   const ConformerBlockParams& p, ggml_tensor* residual = nullptr);

// x + 0.5 * (w2 SiLU(w1 LN(x) + b1) + b2).
ggml_tensor* ffn_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b, ggml_tensor* w1,
                       ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2);

// x [T, C, ...] * scale[C] + shift[C].
ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);

// Relative shift of x [n, m, a, b] by one prepended zero column.
ggml_tensor* shaw_rel_shift(ggml_context* ctx, ggml_tensor* x);

// Depth-wise 1-D convolution, kernel [K, 1, C], x [T, C, batch] -> [T', C, batch].
ggml_tensor* conv1d_im2col_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                               int dilation);

// ggml's direct depth-wise 2-D convolution with an F32 kernel.
ggml_tensor* conv_depthwise_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0,
                                int p1, int d0, int d1);

// Whether point-wise convolutions run as ggml's direct convolution on this
// backend (off by default on Vulkan): TRANSCRIBE_CONV_DIRECT_PW and
// TRANSCRIBE_CONV_NO_DIRECT_PW, read at every call.
bool use_direct_pw_conv(const char* backend_name);

}  // namespace transcribe
