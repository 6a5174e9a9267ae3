// The batched Whisper graphs: the cross-attention projection of several
// utterances at once and the decoder step of one token per row, over caches
// that hold a row dimension ([d_model, positions, rows, layers]). Only the
// fused (flash) attention is built here.
#include "whisper.hpp"

#include "graph_helpers.hpp"
#include "log.hpp"

namespace transcribe {
namespace whisper {
namespace {

// [d_model, n_seq] -> [hd, 1, H, n_seq], contiguous.
ggml_tensor* query_rows(ggml_context* ctx, ggml_tensor* q, int head_dim, int n_heads, int n_seq) {
  // Each query is already stored head after head, so splitting d_model into head_dim x n_heads
  // moves no data; the 1 stands for the single query position per row.
  ggml_tensor* r = ggml_reshape_4d(ctx, q, head_dim, n_heads, 1, n_seq);
  // The permute swaps the head axis with the position axis by changing strides only; ggml_cont
  // then writes the values out in that order.
  return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
}

// Positions 0 .. n-1 of every row of one layer as [hd, n, H, n_seq]; rows
// are `row_len` positions apart, the layer starts at `first_element`.
ggml_tensor* rows_view(ggml_context* ctx, ggml_tensor* cache, int head_dim, int n, int n_heads, int n_seq,
                       int d_model, int64_t row_len, int64_t first_element) {
  // The strides do the transposing. The next position is d_model elements on, the next head only
  // head_dim, the next row d_model * row_len. With d_model 8, head_dim 4 and row_len 10, head 1 of
  // position 2 in row 1 starts at element 4 + 16 + 80 = 100. No copy is needed, but offsets
  // counted in whole elements require an unquantized cache type.
  const size_t e = elem(cache);
  return ggml_view_4d(ctx, cache, head_dim, n, n_heads, n_seq, static_cast<size_t>(d_model) * e,
                      static_cast<size_t>(head_dim) * e, static_cast<size_t>(d_model * row_len) * e,
                      static_cast<size_t>(first_element) * e);
}

// Flash attention of [hd, 1, H, n_seq] queries -> [d_model, n_seq].
ggml_tensor* attend_rows(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                         int head_dim, int d_model, int n_seq) {
  // The two zeros turn off the ALiBi bias and the logit soft cap. The result comes back as [hd, H,
  // 1, n_seq], with the heads of a row already side by side, so the reshape below joins them into
  // d_model without another permute.
  ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, graph::attention_scale(head_dim), 0.0f, 0.0f);
  return ggml_reshape_2d(ctx, ggml_cont(ctx, out), d_model, n_seq);
}

}  // namespace

// Projects one new token per row, writes its key and value into the cache at that row's kv_idx,
// then attends over positions 0 to n_kv - 1. n_kv must therefore be greater than every index in
// kv_idx, or a token could not see itself, and at most kv.n_ctx. The mask hides slots a row has
// not filled. The caller adds the residual.
ggml_tensor* self_attention_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                         const WhisperKvCache& kv, ggml_tensor* mask, ggml_tensor* kv_idx,
                                         const WhisperDecoderBlock& b, int n_heads, int d_model, int layer, int n_kv,
                                         int n_seq) {
  const int hd = d_model / n_heads;
  ggml_tensor* q = graph::linear(ctx, x, b.self_attn_q_w, b.self_attn_q_b, kProductPrecision);
  // ggml_set_rows wants [d_model, rows to write, n_seq] beside indices of shape [rows to write,
  // n_seq]; the 1 in the middle matches the {1, n_seq} shape of kv_idx.
  ggml_tensor* k = ggml_reshape_3d(ctx, graph::linear(ctx, x, b.self_attn_k_w, nullptr, kProductPrecision), d_model, 1,
                                   n_seq);
  ggml_tensor* v = ggml_reshape_3d(ctx, graph::linear(ctx, x, b.self_attn_v_w, b.self_attn_v_b, kProductPrecision),
                                   d_model, 1, n_seq);
  const int64_t row_len = kv.n_ctx;
  // Elements before this layer: with d_model 8, row_len 10 and 3 rows, layer 2 starts at 2 * 8 *
  // 10 * 3 = 480. The cast comes first so that the product is computed in 64 bits. n_seq is part
  // of the stride, so every step over one cache must use the same row count.
  const int64_t first = static_cast<int64_t>(layer) * d_model * row_len * n_seq;
  auto layer_rows = [&](ggml_tensor* cache) {
    const size_t e = elem(cache);
    // Spans all n_ctx positions of each row, not just n_kv, because kv_idx counts from the start
    // of the row.
    return ggml_view_3d(ctx, cache, d_model, row_len, n_seq, static_cast<size_t>(d_model) * e,
                        static_cast<size_t>(d_model * row_len) * e, static_cast<size_t>(first) * e);
  };
  // The attention reads views of the scatters' results, so that the graph
  // orders every read of the cache after the write of this step's row.
  ggml_tensor* k_written = ggml_set_rows(ctx, layer_rows(kv.kv_self_k), k, kv_idx);
  ggml_tensor* v_written = ggml_set_rows(ctx, layer_rows(kv.kv_self_v), v, kv_idx);
  ggml_build_forward_expand(graph, k_written);
  ggml_build_forward_expand(graph, v_written);
  // The offset is 0 because k_written is itself a view that begins at this layer; passing `first`
  // here would apply the layer offset twice.
  ggml_tensor* kk = rows_view(ctx, k_written, hd, n_kv, n_heads, n_seq, d_model, row_len, 0);
  ggml_tensor* vv = rows_view(ctx, v_written, hd, n_kv, n_heads, n_seq, d_model, row_len, 0);
  ggml_tensor* out = attend_rows(ctx, query_rows(ctx, q, hd, n_heads, n_seq), kk, vv, mask, hd, d_model, n_seq);
  return graph::linear(ctx, out, b.self_attn_out_w, b.self_attn_out_b, kProductPrecision);
}

// Fills the cross-attention cache that build_step_batched reads, so this graph has to be computed
// before the first step. T and n_seq fix the layout, and the step must be given the same values as
// n_cross and n_seq. With a null context or a size that is not positive, the returned record has
// no graph.
WhisperDecoderGraph build_cross_kv_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                           const WhisperKvCache& kv, int T, int n_seq) {
  WhisperDecoderGraph r;
  if (ctx == nullptr || T <= 0 || n_seq <= 0) return r;
  const int d = hp.dec_d_model;
  r.encoder_out = graph::graph_input(ctx, GGML_TYPE_F32, {d, T, n_seq, 1}, "dec.encoder_out");
  r.graph = new_budget_graph(ctx, layer_budget(hp, 8192), nullptr);
  // encoder_out is already set at this point, so a caller has to test graph, not the input, to see
  // whether the build succeeded.
  if (r.graph == nullptr) return r;
  for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
    const WhisperDecoderBlock& b = w.dec_blocks[l];
    ggml_tensor* k = graph::linear(ctx, r.encoder_out, b.cross_attn_k_w, nullptr, kProductPrecision);
    ggml_tensor* v = graph::linear(ctx, r.encoder_out, b.cross_attn_v_w, b.cross_attn_v_b, kProductPrecision);
    // Layers are packed by the actual T, not by a maximum length: with d 8, T 5 and 2 rows, layer
    // 1 starts at element 80. kv_attention_batched computes the same offset from n_cross.
    const int64_t first = static_cast<int64_t>(l) * d * T * n_seq;
    auto dst = [&](ggml_tensor* cache) {
      const size_t e = elem(cache);
      return ggml_view_3d(ctx, cache, d, T, n_seq, static_cast<size_t>(d) * e, static_cast<size_t>(d) * T * e,
                          static_cast<size_t>(first) * e);
    };
    // Nothing else in the graph uses the copies, so each must be added explicitly or it would
    // never run. ggml_cpy also converts to the cache's element type.
    ggml_build_forward_expand(r.graph, ggml_cpy(ctx, k, dst(kv.kv_cross_k)));
    ggml_build_forward_expand(r.graph, ggml_cpy(ctx, v, dst(kv.kv_cross_v)));
  }
  return r;
}

// Builds one decoder step for n_seq rows: embeddings, then self-attention, cross-attention and
// feed-forward in each block, then logits. n_kv and n_seq are recorded even when the build is
// refused, so success shows in graph and logits, not in those counts.
WhisperStepGraph build_step_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                    const WhisperKvCache& kv, int n_kv, int n_cross, int n_seq, bool flash) {
  WhisperStepGraph r;
  r.n_kv = n_kv;
  r.n_seq = n_seq;
  if (ctx == nullptr || n_kv <= 0 || n_cross <= 0 || n_seq <= 0) return r;
  if (!flash) {
    transcribe_log(kLogError, "whisper step(batched): requires flash path");
    return r;
  }
  const int d = hp.dec_d_model;
  r.token_id = graph::graph_input(ctx, GGML_TYPE_I32, {n_seq}, "step.token_ids");
  r.pos_id = graph::graph_input(ctx, GGML_TYPE_I32, {n_seq}, "step.pos_ids");
  // One cache position per row, so rows whose prompts differ in length can advance in the same
  // step.
  r.kv_idx = graph::graph_input(ctx, GGML_TYPE_I64, {1, n_seq}, "step.kv_idx");
  // Added to the attention scores: 0 keeps a position and minus infinity hides it. Each row has
  // its own mask, shared by its heads.
  r.mask = graph::graph_input(ctx, GGML_TYPE_F16, {n_kv, 1, 1, n_seq}, "step.self_mask");
  r.cross_mask = graph::graph_input(ctx, GGML_TYPE_F16, {n_cross, 1, 1, n_seq}, "step.cross_mask");
  r.graph = new_budget_graph(ctx, layer_budget(hp, 16384), nullptr);
  if (r.graph == nullptr) return r;
  // Positions are looked up per row, like the tokens, since rows need not stand at the same
  // position.
  ggml_tensor* x =
      ggml_add(ctx, ggml_get_rows(ctx, w.dec_token_embd, r.token_id), ggml_get_rows(ctx, w.dec_pos_emb, r.pos_id));
  for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
    const WhisperDecoderBlock& b = w.dec_blocks[i];
    const int l = static_cast<int>(i);
    // Each sublayer normalizes its input and adds its output to the value before the norm; x1 and
    // x2 carry that running sum through the block.
    ggml_tensor* x1 = ggml_add(
        ctx, x,
        self_attention_step_batched(ctx, r.graph, layer_norm(ctx, x, b.norm_self_w, b.norm_self_b), kv, r.mask,
                                    r.kv_idx, b, hp.dec_n_heads, d, l, n_kv, n_seq));
    ggml_tensor* x2 = ggml_add(
        ctx, x1,
        kv_attention_batched(ctx, layer_norm(ctx, x1, b.norm_cross_w, b.norm_cross_b), kv, r.cross_mask,
                             b.cross_attn_q_w, b.cross_attn_q_b, b.cross_attn_out_w, b.cross_attn_out_b,
                             hp.dec_n_heads, d, l, n_cross, n_seq));
    x = ggml_add(ctx, x2, ffn(ctx, layer_norm(ctx, x2, b.norm_ffn_w, b.norm_ffn_b), b.ffn_fc1_w, b.ffn_fc1_b,
                              b.ffn_fc2_w, b.ffn_fc2_b));
  }
  // The token embedding doubles as the output matrix, giving one column of vocabulary scores per
  // row.
  r.logits = name_tensor(
      ggml_mul_mat(ctx, w.dec_token_embd, layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b)),
      "step.logits_raw_b");
  // Marks the logits as an output so that the allocator does not reuse their memory before the
  // caller reads them.
  ggml_set_output(r.logits);
  ggml_build_forward_expand(r.graph, r.logits);
  return r;
}

}  // namespace whisper

ggml_tensor* kv_attention_batched(ggml_context* ctx, ggml_tensor* x, const whisper::WhisperKvCache& kv,
                                  ggml_tensor* mask, ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* out_w,
                                  ggml_tensor* out_b, int n_heads, int d_model, int layer, int n_cross, int n_seq) {
  return kv_attention_batched(ctx, x, kv.kv_cross_k, kv.kv_cross_v, mask, q_w, q_b, out_w, out_b, n_heads, d_model,
                              layer, n_cross, n_seq);
}

// Only the queries are computed here; keys and values come ready from the cache. As nothing is
// written, no ordering against a scatter is needed, unlike in the self-attention step.
ggml_tensor* kv_attention_batched(ggml_context* ctx, ggml_tensor* x, ggml_tensor* cross_k, ggml_tensor* cross_v,
                                  ggml_tensor* mask, ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* out_w,
                                  ggml_tensor* out_b, int n_heads, int d_model, int layer, int n_cross, int n_seq) {
  using namespace whisper;
  const int hd = d_model / n_heads;
  ggml_tensor* q = query_rows(ctx, graph::linear(ctx, x, q_w, q_b, kProductPrecision), hd, n_heads, n_seq);
  const int64_t first = static_cast<int64_t>(layer) * d_model * n_cross * n_seq;
  // n_cross is both the number of positions read and the distance between rows, so a value other
  // than the T used for filling would shift every row after the first and every later layer.
  ggml_tensor* k = rows_view(ctx, cross_k, hd, n_cross, n_heads, n_seq, d_model, n_cross, first);
  ggml_tensor* v = rows_view(ctx, cross_v, hd, n_cross, n_heads, n_seq, d_model, n_cross, first);
  return graph::linear(ctx, attend_rows(ctx, q, k, v, mask, hd, d_model, n_seq), out_w, out_b, kProductPrecision);
}

}  // namespace transcribe
