#include "conformer/fastconformer.hpp"

#include "log.hpp"
#include "teardown.hpp"

#include <cmath>

namespace transcribe {

namespace {

ggml_tensor* as_matrix(ggml_context* ctx, ggml_tensor* kernel) {
  if (ctx == nullptr || kernel == nullptr || kernel->ne[0] != 1 || kernel->ne[3] != 1) return kernel;
  return ggml_reshape_2d(ctx, kernel, kernel->ne[1], kernel->ne[2]);
}

bool read_floats(const ggml_tensor* t, int64_t n, std::vector<float>& out) {
  if (t == nullptr || t->type != GGML_TYPE_F32 || ggml_nelements(t) != n || t->buffer == nullptr) return false;
  out.resize(static_cast<size_t>(n));
  ggml_backend_tensor_get(t, out.data(), 0, static_cast<size_t>(n) * sizeof(float));
  return true;
}

}  // namespace

ConformerBlockWeights conformer_block_view(const FastConformerBlockWeights& b, ggml_context* graph_ctx) {
  ConformerBlockWeights v;
  v.norm_ff1_weight = b.norm_ff1_weight;
  v.norm_ff1_bias = b.norm_ff1_bias;
  v.ff1_linear1_weight = b.ff1_linear1_weight;
  v.ff1_linear1_bias = b.ff1_linear1_bias;
  v.ff1_linear2_weight = b.ff1_linear2_weight;
  v.ff1_linear2_bias = b.ff1_linear2_bias;
  v.norm_attn_weight = b.norm_attn_weight;
  v.norm_attn_bias = b.norm_attn_bias;
  v.attn_linear_q_weight = b.attn_linear_q_weight;
  v.attn_linear_q_bias = b.attn_linear_q_bias;
  v.attn_linear_k_weight = b.attn_linear_k_weight;
  v.attn_linear_k_bias = b.attn_linear_k_bias;
  v.attn_linear_v_weight = b.attn_linear_v_weight;
  v.attn_linear_v_bias = b.attn_linear_v_bias;
  v.attn_linear_out_weight = b.attn_linear_out_weight;
  v.attn_linear_out_bias = b.attn_linear_out_bias;
  v.attn_linear_pos_weight = b.attn_linear_pos_weight;
  v.attn_pos_bias_u = b.attn_pos_bias_u;
  v.attn_pos_bias_v = b.attn_pos_bias_v;
  v.norm_conv_weight = b.norm_conv_weight;
  v.norm_conv_bias = b.norm_conv_bias;
  v.conv_pointwise1_weight = as_matrix(graph_ctx, b.conv_pointwise1_weight);
  v.conv_pointwise1_bias = b.conv_pointwise1_bias;
  v.conv_depthwise_weight = b.conv_depthwise_weight;
  v.conv_depthwise_bias = b.conv_depthwise_bias;
  v.conv_pointwise2_weight = as_matrix(graph_ctx, b.conv_pointwise2_weight);
  v.conv_pointwise2_bias = b.conv_pointwise2_bias;
  v.conv_bn_scale = b.conv_bn_scale;
  v.conv_bn_shift = b.conv_bn_shift;
  v.conv_ln_weight = b.conv_bn_weight;
  v.conv_ln_bias = b.conv_bn_bias;
  v.norm_ff2_weight = b.norm_ff2_weight;
  v.norm_ff2_bias = b.norm_ff2_bias;
  v.ff2_linear1_weight = b.ff2_linear1_weight;
  v.ff2_linear1_bias = b.ff2_linear1_bias;
  v.ff2_linear2_weight = b.ff2_linear2_weight;
  v.ff2_linear2_bias = b.ff2_linear2_bias;
  v.norm_out_weight = b.norm_out_weight;
  v.norm_out_bias = b.norm_out_bias;
  return v;
}

transcribe_status fastconformer_fuse_batch_norm(std::vector<FastConformerBlockWeights>& blocks, int64_t channels,
                                                ggml_backend_t backend, ggml_context** out_ctx,
                                                ggml_backend_buffer_t* out_buffer) {
  if (blocks.empty()) return TRANSCRIBE_OK;
  if (backend == nullptr || out_ctx == nullptr || out_buffer == nullptr || channels < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  ggml_init_params ip{blocks.size() * 2 * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  for (FastConformerBlockWeights& b : blocks) {
    b.conv_bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    b.conv_bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    if (b.conv_bn_scale == nullptr || b.conv_bn_shift == nullptr) {
      for (FastConformerBlockWeights& c : blocks) c.conv_bn_scale = c.conv_bn_shift = nullptr;
      ggml_free(ctx);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buffer == nullptr) {
    for (FastConformerBlockWeights& c : blocks) c.conv_bn_scale = c.conv_bn_shift = nullptr;
    ggml_free(ctx);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out_ctx = ctx;
  *out_buffer = buffer;
  std::vector<float> g, beta, mean, var, scale(static_cast<size_t>(channels)), shift(static_cast<size_t>(channels));
  for (FastConformerBlockWeights& b : blocks) {
    if (!read_floats(b.conv_bn_weight, channels, g) || !read_floats(b.conv_bn_bias, channels, beta) ||
        !read_floats(b.conv_bn_running_mean, channels, mean) || !read_floats(b.conv_bn_running_var, channels, var)) {
      transcribe_log(kLogError, "fastconformer: batch-norm statistics missing or not F32 [%lld]",
                     static_cast<long long>(channels));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    for (size_t c = 0; c < scale.size(); ++c) {
      scale[c] = g[c] / std::sqrt(var[c] + 1e-5f);
      shift[c] = beta[c] - mean[c] * scale[c];
    }
    ggml_backend_tensor_set(b.conv_bn_scale, scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(b.conv_bn_shift, shift.data(), 0, shift.size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
