// The FastConformer block record as model files store it (41 tensors, the
// BatchNorm statistics and their folded scale and shift included), its
// view for conformer_block, and the BatchNorm fold shared by the encoders
// built on it.
#pragma once

#include "conformer/conformer.hpp"
#include "devices.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <vector>

namespace transcribe {

struct FastConformerBlockWeights {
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
  ggml_tensor* attn_pos_bias_u = nullptr;
  ggml_tensor* attn_pos_bias_v = nullptr;
  ggml_tensor* norm_conv_weight = nullptr;
  ggml_tensor* norm_conv_bias = nullptr;
  ggml_tensor* conv_pointwise1_weight = nullptr;  // [1, D, 2D] as stored
  ggml_tensor* conv_pointwise1_bias = nullptr;
  ggml_tensor* conv_depthwise_weight = nullptr;  // [K, 1, D]
  ggml_tensor* conv_depthwise_bias = nullptr;
  ggml_tensor* conv_pointwise2_weight = nullptr;  // [1, D, D]
  ggml_tensor* conv_pointwise2_bias = nullptr;
  ggml_tensor* conv_bn_weight = nullptr;  // also the weight of the layer-norm kind
  ggml_tensor* conv_bn_bias = nullptr;
  ggml_tensor* conv_bn_running_mean = nullptr;
  ggml_tensor* conv_bn_running_var = nullptr;
  ggml_tensor* conv_bn_scale = nullptr;  // folded at load, not in the file
  ggml_tensor* conv_bn_shift = nullptr;
  ggml_tensor* norm_ff2_weight = nullptr;
  ggml_tensor* norm_ff2_bias = nullptr;
  ggml_tensor* ff2_linear1_weight = nullptr;
  ggml_tensor* ff2_linear1_bias = nullptr;
  ggml_tensor* ff2_linear2_weight = nullptr;
  ggml_tensor* ff2_linear2_bias = nullptr;
  ggml_tensor* norm_out_weight = nullptr;
  ggml_tensor* norm_out_bias = nullptr;
};

// The 39 handles conformer_block reads: the running statistics left out,
// the folded scale and shift, then conv.bn.weight / conv.bn.bias in the
// layer-norm slots. With a graph context, point-wise kernels stored as
// [1, C_in, C_out] are viewed as the [C_in, C_out] matrices the
// convolution module takes (the view lives in that context).
ConformerBlockWeights conformer_block_view(const FastConformerBlockWeights& block, ggml_context* graph_ctx = nullptr);

// Folds every block's BatchNorm statistics into conv_bn_scale / conv_bn_shift
// (scale = gamma / sqrt(var + 1e-5), shift = beta - mean * scale, in single
// precision), new F32 [channels] tensors in a context and buffer on
// `backend` that the caller keeps. 0, or 7 when either cannot be made; 4
// when a block lacks a statistic.
transcribe_status fastconformer_fuse_batch_norm(std::vector<FastConformerBlockWeights>& blocks, int64_t channels,
                                                ggml_backend_t backend, ggml_context** out_ctx,
                                                ggml_backend_buffer_t* out_buffer);

}  // namespace transcribe
