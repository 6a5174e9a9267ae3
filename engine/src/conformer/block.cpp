/*
 * Adds the nodes of one conformer block to the ggml context; the arithmetic runs later, when the
 * graph is computed. The running sum goes through feed-forward, attention, convolution and
 * feed-forward in turn, then a final norm. Attention takes one of three paths, depending on which
 * caches are set, and the cache writes are attached to p.graph. A null from attention, convolution
 * or a cache copy ends the block with null.
 */
#include "conformer/conformer.hpp"

#include "graph_helpers.hpp"
#include "log.hpp"

namespace transcribe {

namespace {

// Copies the last frames of seq [D, T, B] into cache [D, frames, B].
bool copy_tail(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* seq, ggml_tensor* cache) {
  const int64_t frames = cache->ne[1];
  // Keeps the frame offset below from going negative, which would wrap when cast to size_t.
  if (cache->ne[0] != seq->ne[0] || frames > seq->ne[1] || cache->ne[2] != seq->ne[2]) {
    transcribe_log(kLogError, "conformer block: cache of %lld frames does not fit a history of %lld",
                   static_cast<long long>(frames), static_cast<long long>(seq->ne[1]));
    return false;
  }
  // With 80 frames of history and a cache of 70, the view starts at frame 10.
  ggml_tensor* tail = ggml_view_3d(ctx, seq, seq->ne[0], frames, seq->ne[2], seq->nb[1], seq->nb[2],
                                   static_cast<size_t>(seq->ne[1] - frames) * seq->nb[1]);
  // The block's output does not depend on this copy, so it must be expanded into the graph
  // explicitly or it would not run.
  ggml_build_forward_expand(graph, ggml_cpy(ctx, tail, cache));
  return true;
}

}  // namespace

ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerBlockWeights& w,
                             const ConformerBlockParams& p, const ConformerStageHook* hook) {
  auto stage = [&](const char* name, ggml_tensor* t) {
    if (hook != nullptr && hook->fn != nullptr) hook->fn(hook->user_data, name, t);
  };
  ggml_tensor* x1 = ffn_block(ctx, x, w.norm_ff1_weight, w.norm_ff1_bias, w.ff1_linear1_weight, w.ff1_linear1_bias,
                              w.ff1_linear2_weight, w.ff1_linear2_bias);
  stage("after_ff1", x1);
  ggml_tensor* m = layer_norm(ctx, x1, w.norm_attn_weight, w.norm_attn_bias);

  ggml_tensor* attn = nullptr;
  // Key and value caches are used only when att_cache_in is set too, and then win over it. Only
  // the new frames are projected.
  if (p.att_cache_in != nullptr && p.k_cache_in != nullptr && p.v_cache_in != nullptr) {
    ggml_tensor* keys =
        ggml_concat(ctx, p.k_cache_in, graph::linear(ctx, m, w.attn_linear_k_weight, w.attn_linear_k_bias), 1);
    ggml_tensor* values =
        ggml_concat(ctx, p.v_cache_in, graph::linear(ctx, m, w.attn_linear_v_weight, w.attn_linear_v_bias), 1);
    if (p.k_cache_out != nullptr && p.v_cache_out != nullptr && p.graph != nullptr &&
        (!copy_tail(ctx, p.graph, keys, p.k_cache_out) || !copy_tail(ctx, p.graph, values, p.v_cache_out)))
      return nullptr;
    // Ten new frames after 70 cached ones give 80 keys, so unbanded attention needs 89 positions.
    attn = rel_pos_mhsa(ctx, m, pos_emb, w, p, nullptr, keys, values, x1);
  } else if (p.att_cache_in != nullptr) {
    // The cache holds normalised, unprojected frames; keys and values are projected again from the
    // whole history, queries from m alone.
    ggml_tensor* history = ggml_concat(ctx, p.att_cache_in, m, 1);
    if (p.att_cache_out != nullptr && p.graph != nullptr && !copy_tail(ctx, p.graph, history, p.att_cache_out))
      return nullptr;
    attn = rel_pos_mhsa(ctx, history, pos_emb, w, p, m, nullptr, nullptr, x1);
  } else {
    attn = rel_pos_mhsa(ctx, m, pos_emb, w, p, nullptr, nullptr, nullptr, x1);
  }
  // The residual sums are made with the last products of the attention
  // and of the convolution module.
  if (attn == nullptr) return nullptr;
  ggml_tensor* x2 = attn;
  stage("after_attn", x2);

  // The residual is x2 before its norm.
  ggml_tensor* x3 = conformer_conv_module(ctx, layer_norm(ctx, x2, w.norm_conv_weight, w.norm_conv_bias), w, p, x2);
  if (x3 == nullptr) return nullptr;
  stage("after_conv", x3);

  ggml_tensor* x4 = ffn_block(ctx, x3, w.norm_ff2_weight, w.norm_ff2_bias, w.ff2_linear1_weight, w.ff2_linear1_bias,
                              w.ff2_linear2_weight, w.ff2_linear2_bias);
  stage("after_ff2", x4);
  ggml_tensor* out = layer_norm(ctx, x4, w.norm_out_weight, w.norm_out_bias);
  stage("out", out);
  return out;
}

}  // namespace transcribe
