/*
 * Builds the ggml graph of one decoder layer with cached attention; nothing is computed until the
 * graph runs. Each block function describes its call in a Geometry, has it checked by
 * geometry_fits and passes it to layer together with a function that writes the new keys and
 * values. Those writes enter the graph first, then attention reads the cache through views of the
 * same memory. Bad input is logged and gives a null result, which callers must test.
 * causal_lm_prefill_mask fills the matching causal mask on the host.
 */
#include "causal_lm/causal_lm.hpp"

#include "graph_helpers.hpp"
#include "log.hpp"

#include <cmath>
#include <limits>

namespace transcribe {

namespace {

// A prefill's products take the processor's kernel (graph::linear); a
// decode step's few rows keep ggml's vector kernels.
ggml_tensor* matmul(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) { return graph::linear(ctx, x, w, nullptr); }

// Normalises along the first dimension; the weight is broadcast over the others, so one of
// head_dim entries serves all heads and tokens.
ggml_tensor* rms_scaled(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), weight);
}

// Where this call writes and what it attends over.
struct Geometry {
  int T = 0;        // tokens per sequence
  int B = 1;        // sequences
  int n_attend = 0; // attended positions of each sequence
  int seq_base = 0; // first addressed sequence of the layer
  int n_seq = 1;    // sequences per layer, as addressed
  // Set for a prefill of one sequence when only its final token's output is wanted; the keys and
  // values of all tokens are still cached.
  bool last_only = false;
};

// A view of the layer's cache for sequences seq_base..seq_base+B-1:
// [head_dim, positions, n_kv_head, B].
ggml_tensor* attended(ggml_context* ctx, ggml_tensor* cache, const KvCache& kv, const CausalLmHParams& hp, int layer,
                      const Geometry& g) {
  const size_t e = ggml_element_size(cache);
  const int64_t H = int64_t{hp.n_kv_head} * hp.head_dim;
  const int64_t offset = kv_element_offset(layer, g.seq_base, 0, 0, g.n_seq, kv.n_ctx, hp.head_dim, hp.n_kv_head);
  // The cache stores all heads of a position side by side, and the strides swap heads and
  // positions without a copy. With head_dim 128 and 8 heads, the next position is 1024 elements
  // away and the next head 128.
  return ggml_view_4d(ctx, cache, hp.head_dim, g.n_attend, hp.n_kv_head, g.B, static_cast<size_t>(H) * e,
                      static_cast<size_t>(hp.head_dim) * e, static_cast<size_t>(H * kv.n_ctx) * e,
                      static_cast<size_t>(offset) * e);
}

// The layer's rows [H, n_ctx, B] for a row scatter, sequence by sequence.
ggml_tensor* layer_rows(ggml_context* ctx, ggml_tensor* cache, const KvCache& kv, const CausalLmHParams& hp, int layer,
                        const Geometry& g) {
  const size_t e = ggml_element_size(cache);
  const int64_t H = int64_t{hp.n_kv_head} * hp.head_dim;
  const int64_t offset = kv_element_offset(layer, g.seq_base, 0, 0, g.n_seq, kv.n_ctx, hp.head_dim, hp.n_kv_head);
  // Spans all n_ctx positions, not just the attended ones, so that a row index equals the position
  // within its sequence.
  return ggml_view_3d(ctx, cache, H, kv.n_ctx, g.B, static_cast<size_t>(H) * e, static_cast<size_t>(H * kv.n_ctx) * e,
                      static_cast<size_t>(offset) * e);
}

// q_norm, k_norm and ffn_scale are not tested because layer treats them as optional.
bool weights_present(const CausalLayerWeights& w) {
  return w.attn_norm != nullptr && w.ffn_norm != nullptr && w.wq != nullptr && w.wk != nullptr && w.wv != nullptr &&
         w.wo != nullptr && w.gate_up != nullptr && w.down != nullptr;
}

// Catches here what would otherwise trip an assertion inside ggml and abort the process. The
// weights are tested first since attn_norm is read next. Rotation works on pairs, hence the even
// head_dim, and n_head must be a multiple of n_kv_head to share key heads evenly. The last term
// asks where the following layer would start: if that is within the tensor, this layer fits
// completely.
bool geometry_fits(const CausalLmHParams& hp, const KvCache& kv, int layer, const Geometry& g, ggml_tensor* x,
                   const CausalLayerWeights& w, ggml_tensor* positions) {
  const int64_t n_tok = int64_t{g.T} * g.B;
  const bool ok = weights_present(w) && x != nullptr && x->ne[0] == w.attn_norm->ne[0] && positions != nullptr &&
                  positions->type == GGML_TYPE_I32 && ggml_nelements(positions) == n_tok && hp.head_dim % 2 == 0 &&
                  kv.k != nullptr && kv.v != nullptr && hp.n_head > 0 && hp.n_kv_head > 0 && hp.head_dim > 0 &&
                  hp.n_head % hp.n_kv_head == 0 && g.T > 0 && g.B > 0 && g.n_attend > 0 && g.n_attend <= kv.n_ctx &&
                  layer >= 0 && g.seq_base >= 0 && g.seq_base + g.B <= g.n_seq &&
                  ggml_nelements(x) == n_tok * x->ne[0] &&
                  kv_element_offset(layer + 1, 0, 0, 0, g.n_seq, kv.n_ctx, hp.head_dim, hp.n_kv_head) <=
                      ggml_nelements(kv.k);
  if (!ok)
    transcribe_log(kLogError, "causal_lm block: bad geometry (layer=%d T=%d B=%d n_kv=%d n_ctx=%d)", layer, g.T, g.B,
                   g.n_attend, kv.n_ctx);
  return ok;
}

// Steps 1-12 of the layer; `write` adds the KV writes of the rotated k and
// v ([head_dim, n_kv_head, T * B]) to the graph.
template <class Write>
ggml_tensor* layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLayerWeights& w,
                   const CausalLmHParams& hp, const KvCache& kv, int il, const Geometry& g, ggml_tensor* mask,
                   ggml_tensor* positions, bool use_flash, Write write) {
  // Sequences are flattened for the norms, projections and rotation, and separated again for
  // attention. With T = 3 and B = 2 there are 6 columns of tokens, and the second sequence holds 3
  // to 5.
  const int64_t n_tok = int64_t{g.T} * g.B;
  const int64_t n_embd = x->ne[0];
  x = ggml_reshape_2d(ctx, x, n_embd, n_tok);
  ggml_tensor* h = rms_scaled(ctx, x, w.attn_norm, hp.rms_eps);
  ggml_tensor* q = ggml_reshape_3d(ctx, matmul(ctx, w.wq, h), hp.head_dim, hp.n_head, n_tok);
  ggml_tensor* k = ggml_reshape_3d(ctx, matmul(ctx, w.wk, h), hp.head_dim, hp.n_kv_head, n_tok);
  ggml_tensor* v = ggml_reshape_3d(ctx, matmul(ctx, w.wv, h), hp.head_dim, hp.n_kv_head, n_tok);
  if (w.q_norm != nullptr) q = rms_scaled(ctx, q, w.q_norm, hp.rms_eps);
  if (w.k_norm != nullptr) k = rms_scaled(ctx, k, w.k_norm, hp.rms_eps);
  // Rotation expects one position per entry of the third dimension, which is why q and k are
  // shaped with tokens last. Keys are cached after rotation, so positions must be absolute within
  // the sequence and old entries are never rotated again.
  q = ggml_rope_ext(ctx, q, positions, nullptr, hp.head_dim, GGML_ROPE_TYPE_NEOX, hp.n_ctx_orig, hp.rope_base, 1.0f,
                    0.0f, 1.0f, 32.0f, 1.0f);
  k = ggml_rope_ext(ctx, k, positions, nullptr, hp.head_dim, GGML_ROPE_TYPE_NEOX, hp.n_ctx_orig, hp.rope_base, 1.0f,
                    0.0f, 1.0f, 32.0f, 1.0f);
  // Must come before the views below are used. The views have no graph edge to these writes, so
  // only the order in which nodes enter gf makes attention see the new tokens.
  write(k, ggml_cont(ctx, v));

  ggml_tensor* K = attended(ctx, kv.k, kv, hp, il, g);
  ggml_tensor* V = attended(ctx, kv.v, kv, hp, il, g);
  // [head_dim, T, n_head, B]
  q = ggml_permute(ctx, ggml_reshape_4d(ctx, q, hp.head_dim, hp.n_head, g.T, g.B), 0, 2, 1, 3);
  // The size of 1 broadcasts the mask over all heads. Without a mask nothing here hides later
  // tokens of the same call.
  ggml_tensor* m = mask != nullptr ? ggml_reshape_4d(ctx, mask, g.n_attend, g.T, 1, g.B) : nullptr;
  // A positive attn_scale overrides the usual factor; otherwise head_dim 64 gives 1 / 8 = 0.125.
  const float scale = hp.attn_scale > 0.0f ? hp.attn_scale : 1.0f / std::sqrt(static_cast<float>(hp.head_dim));
  ggml_tensor* attn = nullptr;
  // All three branches leave attn with the axes [head_dim, n_head, T, B], so the code after them
  // does not depend on the path taken.
  if (use_flash && processor_attention_applies(w.wq, g.T) && processor_attention_fits(q, K, V, m)) {
    // A prefill's many queries on the processor: the blocked attention.
    attn = processor_attention(ctx, q, K, V, m, scale);  // [head_dim, n_head, T, B]
  } else if (use_flash) {
    attn = ggml_flash_attn_ext(ctx, q, K, V, m, scale, 0.0f, 0.0f);  // [head_dim, n_head, T, B]
    accumulate_f32(attn);
  } else {
    // mul_mat broadcasts KV head floor(j / group) to query head j.
    ggml_tensor* Kc = ggml_cont(ctx, K);
    ggml_tensor* scores = ggml_mul_mat(ctx, Kc, q);  // [n_kv, T, n_head, B]
    if (Kc->type == GGML_TYPE_F16) accumulate_f32(scores);
    // Scales the scores, adds the mask and normalises over the positions, so closed entries of
    // minus infinity end up with weight 0.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, m, scale, 0.0f);
    // ggml_mul_mat sums over the first dimension of both operands, so positions have to move
    // there; the transposed view is made contiguous first.
    ggml_tensor* Vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3));  // [n_kv, head_dim, n_kv_head, B]
    ggml_tensor* out = ggml_mul_mat(ctx, Vt, probs);                      // [head_dim, T, n_head, B]
    if (Vt->type == GGML_TYPE_F16) accumulate_f32(out);
    attn = ggml_permute(ctx, out, 0, 2, 1, 3);  // [head_dim, n_head, T, B]
  }
  // The permuted result is not contiguous, which the reshape joining the heads requires.
  attn = ggml_reshape_2d(ctx, ggml_cont(ctx, attn), int64_t{hp.head_dim} * hp.n_head, n_tok);
  auto residual = [&](ggml_tensor* y) { return hp.residual_scale != 1.0f ? ggml_scale(ctx, y, hp.residual_scale) : y; };
  ggml_tensor* x1 = ggml_add(ctx, x, residual(matmul(ctx, w.wo, attn)));
  // Cutting here, after attention, spares the feed-forward part all but one token: of 500 tokens
  // the row at index 499 is kept. The output then has a single column.
  if (g.last_only) x1 = ggml_cont(ctx, ggml_view_2d(ctx, x1, n_embd, 1, x1->nb[1], x1->nb[1] * (n_tok - 1)));
  ggml_tensor* h2 = rms_scaled(ctx, x1, w.ffn_norm, hp.rms_eps);
  if (w.ffn_scale != nullptr) h2 = ggml_mul(ctx, h2, w.ffn_scale);
  // The product has 2 * n_ff values per token. SwiGLU applies SiLU to the first half and
  // multiplies by the second, which matches the gate-then-up order of the packed weight and leaves
  // n_ff values.
  ggml_tensor* s = ggml_swiglu(ctx, matmul(ctx, w.gate_up, h2));
  ggml_tensor* out = ggml_add(ctx, x1, residual(matmul(ctx, w.down, s)));
  (void)gf;
  return out;
}

// The row scatter of k and v into the addressed sequences of the layer;
// rows [T, B] int64 positions inside each sequence.
auto scatter_rows(ggml_context* ctx, ggml_cgraph* gf, const KvCache& kv, const CausalLmHParams& hp, int il,
                  const Geometry& g, ggml_tensor* rows) {
  // Captures by value because the closure outlives this function's parameters; g, kv and hp are
  // copied along with the pointers.
  return [=](ggml_tensor* k, ggml_tensor* v) {
    const int64_t H = int64_t{hp.n_kv_head} * hp.head_dim;
    ggml_tensor* idx = ggml_reshape_2d(ctx, rows, g.T, g.B);
    // Nothing later in the graph uses the result of the scatter, so without this explicit
    // expansion the write would be dropped.
    ggml_build_forward_expand(
        gf, ggml_set_rows(ctx, layer_rows(ctx, kv.k, kv, hp, il, g), ggml_reshape_3d(ctx, k, H, g.T, g.B), idx));
    ggml_build_forward_expand(
        gf, ggml_set_rows(ctx, layer_rows(ctx, kv.v, kv, hp, il, g), ggml_reshape_3d(ctx, v, H, g.T, g.B), idx));
  };
}

// Tests type and count only. The row values are filled in by the caller and must lie in
// 0..n_ctx-1.
bool rows_fit(ggml_tensor* rows, const Geometry& g) {
  const bool ok = rows != nullptr && rows->type == GGML_TYPE_I64 && ggml_nelements(rows) == int64_t{g.T} * g.B;
  if (!ok) transcribe_log(kLogError, "causal_lm block: row indices must be int64 [%d x %d]", g.T, g.B);
  return ok;
}

}  // namespace

// Processes a whole prompt from position 0 of one slot, overwriting what the slot held there. slot
// and n_slots set the offsets, so n_slots has to match the layout of the cache: slot 2 with n_ctx
// 1024 and 1024 values per position starts 2097152 elements into its layer.
ggml_tensor* causal_lm_block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLayerWeights& w,
                                     const CausalLmHParams& hp, const KvCache& kv, int il, int T,
                                     ggml_tensor* mask, ggml_tensor* positions, const CausalBlockOptions& opts) {
  Geometry g;
  g.T = T;
  g.n_attend = T;
  g.seq_base = opts.slot;
  g.n_seq = opts.n_slots < 1 ? 1 : opts.n_slots;
  g.last_only = opts.last_only;
  if (!geometry_fits(hp, kv, il, g, x, w, positions)) return nullptr;
  return layer(ctx, gf, x, w, hp, kv, il, g, mask, positions, opts.use_flash, [&](ggml_tensor* k, ggml_tensor* v) {
    const int64_t H = int64_t{hp.n_kv_head} * hp.head_dim;
    const int64_t offset = kv_element_offset(il, g.seq_base, 0, 0, g.n_seq, kv.n_ctx, hp.head_dim, hp.n_kv_head);
    for (auto [src, cache] : {std::pair{k, kv.k}, std::pair{v, kv.v}}) {
      // Positions 0..T-1 are adjacent, so one flat copy replaces the row scatter; ggml_cpy also
      // converts to the element type of the cache.
      ggml_tensor* dst = ggml_view_1d(ctx, cache, H * T, static_cast<size_t>(offset) * ggml_element_size(cache));
      ggml_build_forward_expand(gf, ggml_cpy(ctx, src, dst));
    }
  });
}

ggml_tensor* causal_lm_block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                                             const CausalLayerWeights& w, const CausalLmHParams& hp,
                                             const KvCache& kv, int il, int T, int B, ggml_tensor* mask,
                                             ggml_tensor* positions, ggml_tensor* rows, bool use_flash) {
  if (!use_flash) {
    transcribe_log(kLogError, "causal_lm block_prefill_batched: non-flash unsupported");
    return nullptr;
  }
  Geometry g;
  g.T = T;
  g.B = B;
  // Attention covers positions 0..T-1 only, so rows pointing further back in the cache would be
  // stored but not seen by this call.
  g.n_attend = T;
  g.n_seq = kv.n_seq;
  if (!geometry_fits(hp, kv, il, g, x, w, positions) || !rows_fit(rows, g)) return nullptr;
  return layer(ctx, gf, x, w, hp, kv, il, g, mask, positions, true, scatter_rows(ctx, gf, kv, hp, il, g, rows));
}

// A step is a chunk of one token. n_kv has to include the row written now, or the token would not
// attend to itself.
ggml_tensor* causal_lm_block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLayerWeights& w,
                                  const CausalLmHParams& hp, const KvCache& kv, int il, int n_kv, ggml_tensor* mask,
                                  ggml_tensor* positions, ggml_tensor* row, bool use_flash) {
  return causal_lm_block_prefill_chunk(ctx, gf, x, w, hp, kv, il, 1, n_kv, mask, positions, row, use_flash);
}

ggml_tensor* causal_lm_block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                                          const CausalLayerWeights& w, const CausalLmHParams& hp, const KvCache& kv,
                                          int il, int n_kv, int B, ggml_tensor* mask, ggml_tensor* positions,
                                          ggml_tensor* rows, bool use_flash) {
  if (!use_flash) {
    transcribe_log(kLogError, "causal_lm block_step_batched: non-flash path unsupported");
    return nullptr;
  }
  // Each sequence may stand at its own position. With rows 5 and 9, n_kv must be at least 10, and
  // the mask has to close positions 6 to 9 for the first sequence.
  Geometry g;
  g.T = 1;
  g.B = B;
  g.n_attend = n_kv;
  g.n_seq = kv.n_seq;
  if (!geometry_fits(hp, kv, il, g, x, w, positions) || !rows_fit(rows, g)) return nullptr;
  return layer(ctx, gf, x, w, hp, kv, il, g, mask, positions, true, scatter_rows(ctx, gf, kv, hp, il, g, rows));
}

ggml_tensor* causal_lm_block_prefill_chunk(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                                           const CausalLayerWeights& w, const CausalLmHParams& hp,
                                           const KvCache& kv, int il, int T_chunk, int n_kv, ggml_tensor* mask,
                                           ggml_tensor* positions, ggml_tensor* rows, bool use_flash) {
  // seq_base 0 and n_seq 1 stay at their defaults, so this path addresses a cache holding a single
  // sequence. n_kv counts earlier chunks plus this one.
  Geometry g;
  g.T = T_chunk;
  g.n_attend = n_kv;
  if (!geometry_fits(hp, kv, il, g, x, w, positions) || !rows_fit(rows, g)) return nullptr;
  return layer(ctx, gf, x, w, hp, kv, il, g, mask, positions, use_flash, scatter_rows(ctx, gf, kv, hp, il, g, rows));
}

// Writes T_chunk rows of max_n_kv entries, where row i opens positions up to n_past + i. With
// n_past 2, T_chunk 2 and max_n_kv 5, row 0 opens 0 to 2, row 1 opens 0 to 3, and position 4 stays
// closed in both. The row width must equal the n_kv given to the block, which reshapes the mask to
// it.
bool causal_lm_prefill_mask(ggml_fp16_t* mask, int max_n_kv, int T_chunk, int n_past) {
  // The sum is taken in 64 bits so that large counts cannot wrap around and pass the test.
  if (mask == nullptr || max_n_kv <= 0 || T_chunk <= 0 || n_past < 0 || int64_t{max_n_kv} < int64_t{T_chunk} + n_past) {
    transcribe_log(kLogError, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv,
                   T_chunk, n_past);
    return false;
  }
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  for (int i = 0; i < T_chunk; ++i)
    for (int p = 0; p < max_n_kv; ++p)
      mask[static_cast<size_t>(i) * max_n_kv + p] = p <= n_past + i ? zero : closed;
  return true;
}

}  // namespace transcribe
