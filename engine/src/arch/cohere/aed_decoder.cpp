// The encoder-decoder transformer decoder graphs and their KV cache.
#include "arch/cohere/aed_decoder.hpp"

#include "arch/cohere/encoder.hpp"
#include "arch/whisper/whisper.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "teardown.hpp"

#include <cmath>
#include <cstdio>

namespace transcribe::cohere {
namespace {

// Bytes per element. Offsets and strides below are counted in elements and multiplied by this, so
// the same view code serves F32 (4 bytes) and F16 (2 bytes) caches.
size_t elem(const ggml_tensor* t) { return ggml_element_size(t); }

// The node count is an upper bound chosen by the builder. Builders check for a null return and
// give back an empty result; the batched ones pass a null `what`.
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* family, const char* what) {
  return graph::new_named_graph(ctx, fixed_graph_budget(static_cast<int64_t>(nodes)), family, what);
}

// q [hd, nq, H, B], k/v [hd, nk, H, B] -> [D, nq * B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, int hd,
                    bool flash) {
  // H, nq and B are read from the query, so the same code serves one utterance (B = 1) and a
  // batch. A null mask lets each query see all nk keys.
  const int64_t H = q->ne[2], nq = q->ne[1], B = q->ne[3];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* o = nullptr;  // [hd, H, nq, B]
  if (flash) {
    // Flash attention returns [hd, H, nq, B] directly; the other branch permutes its result to the
    // same order, so the final reshape is shared.
    o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [nk, nq, H, B]
    // The softmax multiplies the scores by the scale and then adds the mask, so blocked places
    // need a large negative value, not zero.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // ggml_mul_mat sums over the first dimension of both operands, so the values need nk in front.
    // The copy is needed because it does not accept a transposed first operand.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [nk, hd, H, B]
    ggml_tensor* r = ggml_mul_mat(ctx, vt, probs);                        // [hd, nq, H, B]
    o = ggml_permute(ctx, r, 0, 2, 1, 3);
  }
  // Joins the heads again: hd * H is the model width. In a batched step nq is 1, so the result is
  // [D, B], one column per utterance. The reshape needs contiguous data, hence the copy.
  return ggml_reshape_2d(ctx, ggml_cont(ctx, o), hd * H, nq * B);
}

// [D, n] -> [hd, n, H] (a permuted view).
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int hd, int H) {
  // With D = 8, H = 2 and n = 3, [8, 3] becomes [4, 2, 3] and then the view [4, 3, 2]. D must be a
  // multiple of H. The view is not contiguous, so the callers copy it when flash attention is off.
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, H, x->ne[1]), 0, 2, 1, 3);
}

// Returns just the branch, normalised on its input side; the caller adds it to x. Positions and
// utterances do not mix here, so [D, n] works for a token run and for a batch alike.
ggml_tensor* feed_forward(ggml_context* ctx, const AedDecoder& dec, const AedBlockWeights& w, ggml_tensor* x) {
  ggml_tensor* h = graph::linear(ctx, layer_norm(ctx, x, w.norm_ff_w, w.norm_ff_b), w.ff_in_w, w.ff_in_b);
  h = dec.relu ? ggml_relu(ctx, h) : ggml_silu(ctx, h);
  return graph::linear(ctx, h, w.ff_out_w, w.ff_out_b);
}

ggml_tensor* embed(ggml_context* ctx, const AedDecoder& dec, ggml_tensor* ids, ggml_tensor* pos, DecoderGraph* r) {
  ggml_tensor* te = ggml_get_rows(ctx, dec.token_embd, ids);
  if (te->type != GGML_TYPE_F32) te = ggml_cast(ctx, te, GGML_TYPE_F32);
  // Positions are looked up in a table, so each id has to be below the table's row count; nothing
  // here checks that.
  ggml_tensor* pe = ggml_get_rows(ctx, dec.pos_enc, pos);
  ggml_tensor* x = layer_norm(ctx, ggml_add(ctx, te, pe), dec.embed_norm_w, dec.embed_norm_b);
  // A null result pointer means a step graph, which neither names nor records these intermediate
  // tensors.
  if (r != nullptr) {
    r->token_emb = name_tensor(te, "dec.token_emb");
    r->pos_emb = name_tensor(pe, "dec.pos_emb");
    r->embed_norm = name_tensor(x, "dec.embed_norm");
  }
  return x;
}

// Gives raw scores, one column per token, with no softmax. Any log-softmax is applied by the
// caller.
ggml_tensor* head_logits(ggml_context* ctx, const AedDecoder& dec, ggml_tensor* x, DecoderGraph* r) {
  ggml_tensor* h = layer_norm(ctx, x, dec.final_norm_w, dec.final_norm_b);
  if (r != nullptr) r->out_before_head = name_tensor(h, "dec.out_before_head");
  return graph::linear(ctx, h, dec.head_w, dec.head_b);
}

// Validates the cache against the request; logs under the family.
bool cache_ready(const EncDecKvCache& cache) { return cache.k_self != nullptr && cache.k_cross != nullptr; }

// Marking a tensor as an output keeps the graph allocator from giving its memory to later nodes,
// so it can be read after the compute. The name has to be set by then for lookups to find it.
void mark(ggml_tensor* t, const char* name) {
  if (t == nullptr) return;
  name_tensor(t, name);
  ggml_set_output(t);
}

}  // namespace

// Row i holds the n_kv places that new token i may look at: 0 where allowed, -1e9 for later
// tokens. With n_past = 2 and n_tokens = 3 the rows are five wide; row 0 blocks places 3 and 4,
// row 1 blocks 4 and row 2 blocks none. Zero tokens give an empty vector.
std::vector<float> causal_mask(int n_past, int n_tokens) {
  const int n_kv = n_past + n_tokens;
  std::vector<float> m(static_cast<size_t>(n_kv) * static_cast<size_t>(std::max(n_tokens, 0)), 0.0f);
  for (int i = 0; i < n_tokens; ++i)
    for (int p = n_past + i + 1; p < n_kv; ++p) m[static_cast<size_t>(i) * n_kv + p] = -1e9f;
  return m;
}

namespace {

// The four tensors of `self_n` and `cross_n` elements in one cleared buffer.
bool allocate_cache(EncDecKvCache& c, ggml_backend_t backend, int64_t self_n, int64_t cross_n, ggml_type type,
                    const char* family, bool log) {
  // Room for the four tensor descriptions; their data goes into the backend buffer allocated
  // below. The `log` flag decides whether a failure leaves a message.
  ggml_context* ctx = new_tensor_context(4, 0, true, nullptr);
  if (ctx == nullptr) {
    if (log) transcribe_log(kLogError, "%s kv_cache: ggml_init failed", family);
    return false;
  }
  ggml_tensor* ks = name_tensor(ggml_new_tensor_1d(ctx, type, self_n), "kv_self_k");
  ggml_tensor* vs = name_tensor(ggml_new_tensor_1d(ctx, type, self_n), "kv_self_v");
  ggml_tensor* kc = name_tensor(ggml_new_tensor_1d(ctx, type, cross_n), "kv_cross_k");
  ggml_tensor* vc = name_tensor(ggml_new_tensor_1d(ctx, type, cross_n), "kv_cross_v");
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buffer == nullptr) {
    if (log) transcribe_log(kLogError, "%s kv_cache: buffer alloc failed", family);
    // The cache's fields are set further down, after both allocations have worked, so a failure
    // leaves `c` as it was and just the new context has to be released.
    ggml_free(ctx);
    return false;
  }
  // Step graphs read a window of fixed width, including places not yet written. Clearing gives
  // those places a defined value; the mask is what keeps them out of the result.
  ggml_backend_buffer_clear(buffer, 0);
  // The old pointers are overwritten, not released, so a cache that already owns a buffer must go
  // through kv_cache_free first.
  c.k_self = ks;
  c.v_self = vs;
  c.k_cross = kc;
  c.v_cross = vc;
  c.ctx = ctx;
  c.buffer = buffer;
  c.n_past = c.n_filled = 0;
  c.cross_ready = false;
  return true;
}

}  // namespace

// Each tensor is one flat run of numbers ordered by layer, then position, then width. A self
// tensor with n_ctx = 1000, d = 512 and 8 layers has 4096000 elements, or 8192000 bytes as F16.
// n_batch is not touched here.
bool kv_cache_init(EncDecKvCache& c, ggml_backend_t backend, int n_ctx, int t_enc, int d, int n_layers, int kv_type,
                   const AedVariant& variant) {
  // Type 0 means F32 and 1 means F16. The refusal text comes from the variant and is used as a
  // format string, so it must take exactly one int.
  if (kv_type >= 2 || kv_type < 0) {
    transcribe_log(kLogError, variant.kv_type_refusal, kv_type);
    return false;
  }
  if (backend == nullptr || n_ctx < 1 || t_enc < 1 || d < 1 || n_layers < 1) return false;
  const ggml_type type = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  // Widening the first factor makes the whole product 64-bit, so large contexts do not overflow
  // int.
  if (!allocate_cache(c, backend, int64_t{n_ctx} * d * n_layers, int64_t{t_enc} * d * n_layers, type, variant.family,
                      true))
    return false;
  c.n_ctx = n_ctx;
  c.t_enc = t_enc;
  const double mb = static_cast<double>(ggml_nbytes(c.k_self) + ggml_nbytes(c.v_self) + ggml_nbytes(c.k_cross) +
                                        ggml_nbytes(c.v_cross)) /
                    (1024.0 * 1024.0);
  transcribe_log(kLogInfo, "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
                 variant.family, mb, ggml_type_name(type), n_ctx, n_layers, t_enc, n_layers);
  return true;
}

bool kv_cache_init_batched(EncDecKvCache& c, ggml_backend_t backend, int n_ctx, int t_enc, int d, int n_layers,
                           int n_batch, int kv_type, const AedVariant& variant) {
  // A batch of one uses the ordinary layout, which equals the batched layout with n_batch = 1. The
  // count is set here because kv_cache_init leaves it alone.
  if (n_batch <= 1) {
    c.n_batch = 1;
    return kv_cache_init(c, backend, n_ctx, t_enc, d, n_layers, kv_type, variant);
  }
  if (kv_type >= 2 || kv_type < 0) {
    transcribe_log(kLogError, "%s kv_cache(batched): unsupported kv_type", variant.family);
    return false;
  }
  if (backend == nullptr || n_ctx < 1 || t_enc < 1 || d < 1 || n_layers < 1) return false;
  const ggml_type type = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  // The order is layer, utterance, position, width, so layer l starts at l * n_batch * n_ctx * d
  // in the self tensors and at l * n_batch * t_enc * d in the cross tensors. An allocation failure
  // is reported by the return value alone.
  if (!allocate_cache(c, backend, int64_t{n_ctx} * d * n_layers * n_batch, int64_t{t_enc} * d * n_layers * n_batch,
                      type, variant.family, false))
    return false;
  c.n_ctx = n_ctx;
  c.t_enc = t_enc;
  c.n_batch = n_batch;
  return true;
}

// The null tensor pointers are what cache_ready tests, so graph builders refuse the cache until it
// is set up again. n_ctx and t_enc keep their old values and say nothing about a freed cache.
void kv_cache_free(EncDecKvCache& c) noexcept {
  safe_buffer_free(c.buffer);
  c.buffer = nullptr;
  if (c.ctx != nullptr) ggml_free(c.ctx);
  c.ctx = nullptr;
  c.k_self = c.v_self = c.k_cross = c.v_cross = nullptr;
  c.n_past = c.n_filled = 0;
  c.n_batch = 1;
  c.cross_ready = false;
}

// Projects the encoder output to keys and values for every layer, so decoding can reuse them at
// each step. Building just records the copies; the cross cache is filled when the graph is
// computed, which must happen before a decoder graph reads it.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const AedDecoder& dec, const EncDecKvCache& cache, int T_enc) {
  CrossKvGraph r;
  const char* family = dec.variant->family;
  if (ctx == nullptr || T_enc <= 0) {
    transcribe_log(kLogError, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", family, static_cast<void*>(ctx), T_enc);
    return r;
  }
  // A shorter encoder output than the cache's t_enc is fine; a longer one would write into the
  // next layer's region.
  if (!cache_ready(cache) || T_enc > cache.t_enc) {
    transcribe_log(kLogError, "%s cross_kv: T_enc=%d exceeds the cross cache (%d)", family, T_enc, cache.t_enc);
    return r;
  }
  const int d = dec.d;
  ggml_tensor* x = graph::graph_input(ctx, GGML_TYPE_F32, {d, T_enc, 1, 1}, "dec.encoder_out");
  x = ggml_reshape_2d(ctx, x, d, T_enc);
  // The floor of 4096 nodes decides for up to 504 layers; beyond that the per-layer count takes
  // over.
  ggml_cgraph* g = new_graph(ctx, std::max<size_t>(4096, dec.layers.size() * 8 + 64), family, "cross_kv");
  if (g == nullptr) return r;
  const int64_t count = int64_t{T_enc} * d;
  for (size_t l = 0; l < dec.layers.size(); ++l) {
    const AedBlockWeights& w = dec.layers[l];
    // Layers are spaced by the cache's t_enc, not by T_enc. With t_enc = 100, d = 4 and T_enc =
    // 60, layer 2 starts at element 800 and fills 240 elements. Readers must use the same spacing.
    const int64_t off = static_cast<int64_t>(l) * cache.t_enc * d;
    ggml_tensor* k = graph::linear(ctx, x, w.cross_k_w, w.cross_k_b);
    ggml_tensor* v = graph::linear(ctx, x, w.cross_v_w, w.cross_v_b);
    // No later node uses the result of these copies, so each must be added to the graph explicitly
    // or it would not run.
    ggml_build_forward_expand(g, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.k_cross, count, off * elem(cache.k_cross))));
    ggml_build_forward_expand(g, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.v_cross, count, off * elem(cache.v_cross))));
  }
  r.encoder_out = ggml_get_tensor(ctx, "dec.encoder_out");
  r.graph = g;
  return r;
}

// Same work for n utterances laid out to a common length T_max. Bad arguments return an empty
// result without a message. Frames that pad a shorter utterance are projected too, so the cross
// mask has to hide them when decoding.
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const AedDecoder& dec, const EncDecKvCache& cache,
                                          int T_max, int n) {
  CrossKvGraph r;
  if (ctx == nullptr || T_max <= 0 || n <= 0) return r;
  if (!cache_ready(cache) || T_max > cache.t_enc || n > cache.n_batch) return r;
  const int d = dec.d;
  r.encoder_out = graph::graph_input(ctx, GGML_TYPE_F32, {d, T_max, n, 1}, "dec.encoder_out");
  ggml_tensor* x = ggml_reshape_3d(ctx, r.encoder_out, d, T_max, n);
  ggml_cgraph* g = new_graph(ctx, std::max<size_t>(8192, dec.layers.size() * 8 + 64), dec.variant->family, nullptr);
  if (g == nullptr) return CrossKvGraph{};
  for (size_t l = 0; l < dec.layers.size(); ++l) {
    const AedBlockWeights& w = dec.layers[l];
    // A [d, T_max, n] window on layer l. Utterances are t_enc rows apart and layers n_batch
    // utterances apart, even when T_max or n is smaller, so the positions of the regions do not
    // depend on the current batch.
    auto region = [&](ggml_tensor* c) {
      const size_t e = elem(c);
      return ggml_view_3d(ctx, c, d, T_max, n, d * e, static_cast<size_t>(d) * cache.t_enc * e,
                          static_cast<size_t>(l) * cache.n_batch * cache.t_enc * d * e);
    };
    ggml_build_forward_expand(g, ggml_cpy(ctx, graph::linear(ctx, x, w.cross_k_w, w.cross_k_b), region(cache.k_cross)));
    ggml_build_forward_expand(g, ggml_cpy(ctx, graph::linear(ctx, x, w.cross_v_w, w.cross_v_b), region(cache.v_cross)));
  }
  r.graph = g;
  return r;
}

// Writes the new keys and values behind the n_past rows already cached, then attends over all n_kv
// rows, old and new. The caller has to make sure that n_kv fits in n_ctx.
ggml_tensor* aed_self_attention_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                        const EncDecKvCache& cache, ggml_tensor* mask, const AedBlockWeights& w,
                                        int H, int d, int layer, int n_past, int n_tokens, bool flash) {
  const int hd = d / H;
  const int n_kv = n_past + n_tokens;
  ggml_tensor* q = graph::linear(ctx, x, w.self_q_w, w.self_q_b);
  ggml_tensor* k = graph::linear(ctx, x, w.self_k_w, w.self_k_b);
  ggml_tensor* v = graph::linear(ctx, x, w.self_v_w, w.self_v_b);
  const int64_t count = int64_t{d} * n_tokens;
  // The first free row of this layer: with d = 4, n_ctx = 10, layer 1 and n_past = 3 it is 4 * (10
  // + 3) = element 52.
  const int64_t off = int64_t{d} * (int64_t{layer} * cache.n_ctx + n_past);
  // The reads below view the cache itself and have no link to these copies. Adding the copies to
  // the graph first is what makes them run first; moved after the attention, it would read old
  // rows.
  ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.k_self, count, off * elem(cache.k_self))));
  ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.v_self, count, off * elem(cache.v_self))));
  const size_t first = static_cast<size_t>(layer) * cache.n_ctx * d;
  auto read = [&](ggml_tensor* c) {
    // Splits the heads without a copy: the next position is d elements on and the next head hd
    // elements on, since one cached row holds all heads side by side.
    return ggml_view_3d(ctx, c, hd, n_kv, H, d * elem(c), hd * elem(c), first * elem(c));
  };
  ggml_tensor* qh = heads(ctx, q, hd, H);
  if (!flash) qh = ggml_cont(ctx, qh);
  return graph::linear(ctx, attend(ctx, qh, read(cache.k_self), read(cache.v_self), mask, hd, flash), w.self_out_w,
                       w.self_out_b);
}

// Handles one token with shapes that do not change from step to step. The row to write comes from
// the kv_idx input, not from a fixed offset as in the prefill, so one graph can be computed again
// for each token.
ggml_tensor* aed_self_attention_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const EncDecKvCache& cache,
                                     ggml_tensor* mask, ggml_tensor* kv_idx, const AedBlockWeights& w, int H, int d,
                                     int layer, int max_n_kv, bool flash) {
  const int hd = d / H;
  ggml_tensor* q = graph::linear(ctx, x, w.self_q_w, w.self_q_b);
  ggml_tensor* k = graph::linear(ctx, x, w.self_k_w, w.self_k_b);
  ggml_tensor* v = graph::linear(ctx, x, w.self_v_w, w.self_v_b);
  // The window covers this layer alone, so kv_idx counts positions within the layer and must be
  // below n_ctx. To be seen by this step it must also be below max_n_kv.
  auto rows = [&](ggml_tensor* c) {
    return ggml_view_2d(ctx, c, d, cache.n_ctx, d * elem(c), static_cast<size_t>(layer) * cache.n_ctx * d * elem(c));
  };
  // The reads view the row writes, so they follow this step's write.
  ggml_tensor* kw = ggml_set_rows(ctx, rows(cache.k_self), ggml_reshape_2d(ctx, k, d, 1), kv_idx);
  ggml_tensor* vw = ggml_set_rows(ctx, rows(cache.v_self), ggml_reshape_2d(ctx, v, d, 1), kv_idx);
  ggml_build_forward_expand(graph, kw);
  ggml_build_forward_expand(graph, vw);
  // The offset is 0 because the written tensor already begins at this layer's region. All max_n_kv
  // rows are read whatever the current position, so the mask has to block those not yet filled.
  auto read = [&](ggml_tensor* c) { return ggml_view_3d(ctx, c, hd, max_n_kv, H, d * elem(c), hd * elem(c), 0); };
  ggml_tensor* qh = heads(ctx, q, hd, H);
  if (!flash) qh = ggml_cont(ctx, qh);
  return graph::linear(ctx, attend(ctx, qh, read(kw), read(vw), mask, hd, flash), w.self_out_w, w.self_out_b);
}

// One token for each of n utterances. Each has its own row index and its own mask column, so
// utterances with different prompt lengths can advance in the same graph.
ggml_tensor* aed_self_attention_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                             const EncDecKvCache& cache, ggml_tensor* mask, ggml_tensor* kv_idx,
                                             const AedBlockWeights& w, int H, int d, int layer, int max_n_kv, int n) {
  const int hd = d / H;
  const int64_t n_ctx = cache.n_ctx;
  ggml_tensor* q = graph::linear(ctx, x, w.self_q_w, w.self_q_b);  // [d, n]
  ggml_tensor* k = graph::linear(ctx, x, w.self_k_w, w.self_k_b);
  ggml_tensor* v = graph::linear(ctx, x, w.self_v_w, w.self_v_b);
  // The layer offset counts n_batch utterances, the number the cache was allocated for, and not
  // the n in use.
  const size_t first = static_cast<size_t>(layer) * cache.n_batch * n_ctx * d;
  auto region = [&](ggml_tensor* c) {
    return ggml_view_3d(ctx, c, d, n_ctx, n, d * elem(c), d * n_ctx * elem(c), first * elem(c));
  };
  // The new keys are shaped as one row per utterance, [d, 1, n], so that each row goes into its
  // own utterance's block at that utterance's index.
  ggml_tensor* kw = ggml_set_rows(ctx, region(cache.k_self), ggml_reshape_3d(ctx, k, d, 1, n), kv_idx);
  ggml_tensor* vw = ggml_set_rows(ctx, region(cache.v_self), ggml_reshape_3d(ctx, v, d, 1, n), kv_idx);
  ggml_build_forward_expand(graph, kw);
  ggml_build_forward_expand(graph, vw);
  auto read = [&](ggml_tensor* c) {
    // Dimensions are head width, position, head, utterance. The last stride spans a full n_ctx
    // rows, so a window of max_n_kv skips the unused tail of each utterance.
    return ggml_view_4d(ctx, c, hd, max_n_kv, H, n, d * elem(c), hd * elem(c), d * n_ctx * elem(c), 0);
  };
  // [hd, 1, H, n], contiguous.
  ggml_tensor* qb = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, H, 1, n), 0, 2, 1, 3));
  // Flash attention is fixed here, which is why build_step_graph_batched refuses to build without
  // it.
  return graph::linear(ctx, attend(ctx, qb, read(kw), read(vw), mask, hd, true), w.self_out_w, w.self_out_b);
}

// Queries come from the decoder and keys and values from the cross cache, so no encoder work is
// repeated. There is no mask: all T_enc frames are seen, and T_enc must therefore be the
// utterance's real length, not the cache's capacity.
ggml_tensor* aed_cross_attention(ggml_context* ctx, ggml_tensor* x, const EncDecKvCache& cache, ggml_tensor* q_w,
                                 ggml_tensor* q_b, ggml_tensor* out_w, ggml_tensor* out_b, int H, int d, int layer,
                                 int T_enc, bool flash) {
  const int hd = d / H;
  ggml_tensor* qh = heads(ctx, graph::linear(ctx, x, q_w, q_b), hd, H);
  if (!flash) qh = ggml_cont(ctx, qh);
  // Uses the same t_enc spacing as build_cross_kv_graph; the two must change together.
  const size_t first = static_cast<size_t>(layer) * cache.t_enc * d;
  auto read = [&](ggml_tensor* c) {
    return ggml_view_3d(ctx, c, hd, T_enc, H, d * elem(c), hd * elem(c), first * elem(c));
  };
  return graph::linear(ctx, attend(ctx, qh, read(cache.k_cross), read(cache.v_cross), nullptr, hd, flash), out_w,
                       out_b);
}

// Runs n_tokens new tokens after n_past cached ones, for a whole prompt or a single token. The
// cache is const here: computing the graph writes its tensors, but moving n_past forward is left
// to the caller.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const AedDecoder& dec, const EncDecKvCache& cache, int n_tokens,
                                    int n_past, int T_enc, bool want_argmax, bool flash) {
  DecoderGraph r;
  const char* family = dec.variant->family;
  if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0) {
    transcribe_log(kLogError, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", family,
                   static_cast<void*>(ctx), n_tokens, T_enc);
    return r;
  }
  // The cache views below must stay inside the cache.
  const int64_t n_kv = int64_t{n_past} + n_tokens;
  // n_kv is computed in 64 bits, so a large n_past cannot wrap around and pass this check.
  if (!cache_ready(cache) || n_past < 0 || n_kv > cache.n_ctx || T_enc > cache.t_enc) {
    transcribe_log(kLogError, "%s decoder_kv: n_kv=%lld or T_enc=%d exceeds the cache (%d, %d)", family,
                   static_cast<long long>(n_kv), T_enc, cache.n_ctx, cache.t_enc);
    return r;
  }
  const int d = dec.d, H = dec.n_heads;
  r.token_ids = graph::graph_input(ctx, GGML_TYPE_I32, {n_tokens, 1, 1, 1}, "dec.token_ids");
  r.pos_ids = graph::graph_input(ctx, GGML_TYPE_I32, {n_tokens, 1, 1, 1}, "dec.pos_ids");
  ggml_tensor* x = embed(ctx, dec, ggml_reshape_1d(ctx, r.token_ids, n_tokens), ggml_reshape_1d(ctx, r.pos_ids, n_tokens), &r);
  ggml_tensor* mask = nullptr;
  // A single token may see every cached row and itself, so it needs no mask. causal_mask then
  // stays unset in the result, and a caller has to check for that before filling it. For more
  // tokens the layout is that of causal_mask(n_past, n_tokens).
  if (n_tokens > 1) {
    r.causal_mask = graph::graph_input(ctx, GGML_TYPE_F32, {n_kv, n_tokens, 1, 1}, "dec.causal_mask");
    // Flash attention takes an F16 mask. The -1e9 entries are beyond the F16 range and become
    // minus infinity, which the softmax turns into a weight of zero.
    mask = ggml_cast(ctx, ggml_reshape_2d(ctx, r.causal_mask, n_kv, n_tokens), GGML_TYPE_F16);
  }
  r.graph = new_graph(ctx, std::max<size_t>(8192, dec.layers.size() * 96 + 256), family, "decoder_kv");
  if (r.graph == nullptr) return DecoderGraph{};
  const int L = static_cast<int>(dec.layers.size());
  char name[64];
  for (int l = 0; l < L; ++l) {
    const AedBlockWeights& w = dec.layers[static_cast<size_t>(l)];
    // Each of the three parts normalises its input and is added back to x. Self-attention comes
    // first, then cross-attention, then the feed-forward part, and each sees the sum so far.
    ggml_tensor* sa = aed_self_attention_prefill(ctx, r.graph, layer_norm(ctx, x, w.norm_self_w, w.norm_self_b), cache,
                                                 mask, w, H, d, l, n_past, n_tokens, flash);
    x = ggml_add(ctx, x, sa);
    ggml_tensor* ca = aed_cross_attention(ctx, layer_norm(ctx, x, w.norm_cross_w, w.norm_cross_b), cache, w.cross_q_w,
                                          w.cross_q_b, w.cross_out_w, w.cross_out_b, H, d, l, T_enc, flash);
    x = ggml_add(ctx, x, ca);
    ggml_tensor* ff = feed_forward(ctx, dec, w, x);
    x = ggml_add(ctx, x, ff);
    if (dec.variant->three_taps) {
      // Records the first, middle and last layer: 0, 4 and 7 of eight. With one layer the three
      // tests agree and it is recorded once. What is kept are the branch outputs before they are
      // added to x.
      if (l < kMaxRecordedLayers && (l == 0 || l == L / 2 || l == L - 1)) {
        const std::pair<const char*, ggml_tensor*> taps[] = {
            {"self_attn", sa}, {"cross_attn", ca}, {"ffn", ff}};
        for (const auto& [what, t] : taps) {
          std::snprintf(name, sizeof name, "dec.layer.%d.%s.out", l, what);
          mark(t, name);
          r.taps.push_back(t);
        }
      }
    } else {
      std::snprintf(name, sizeof name, "dec.block.%d.out", l);
      // Every block is named and kept as an output; the limit below applies just to the slots in
      // the result.
      mark(x, name);
      if (l < kMaxRecordedLayers) r.layer_out[static_cast<size_t>(l)] = x;
    }
  }
  ggml_tensor* logits = head_logits(ctx, dec, x, &r);
  r.logits_raw = logits;
  mark(logits, "dec.logits_raw");
  // Log-softmax keeps the order of the scores, so it is left out when just the best token is
  // wanted. The other branch copies the tensor, because naming the raw one again would replace its
  // "dec.logits_raw" name.
  if ((dec.variant->always_log_softmax || dec.log_softmax) && !want_argmax)
    logits = ggml_log(ctx, ggml_soft_max(ctx, logits));
  else
    logits = ggml_cont(ctx, logits);
  mark(logits, "dec.logits");
  r.logits = logits;
  r.logits_named = logits;
  // The next token depends on the last position alone, so that column is cut out first: with five
  // tokens the view starts four columns in. Without the cut, argmax would return one id per token.
  if (want_argmax) {
    ggml_tensor* last = logits;
    if (n_tokens > 1)
      last = ggml_cont(ctx, ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1],
                                         static_cast<size_t>(n_tokens - 1) * logits->nb[1]));
    r.argmax = ggml_argmax(ctx, last);
    mark(r.argmax, "dec.argmax");
    ggml_build_forward_expand(r.graph, r.argmax);
  }
  for (ggml_tensor* t : {r.token_emb, r.pos_emb, r.embed_norm, r.out_before_head}) dump_mark_output(t);
  ggml_build_forward_expand(r.graph, logits);
  for (ggml_tensor* t : r.layer_out)
    if (t != nullptr) ggml_build_forward_expand(r.graph, t);
  for (ggml_tensor* t : r.taps) ggml_build_forward_expand(r.graph, t);
  return r;
}

// Builds the graph for one token, to be computed again for each step with new token, position, row
// index and mask. It gives the chosen id and no scores. The cross cache must already be filled for
// the same T_enc.
StepGraph build_step_graph(ggml_context* ctx, const AedDecoder& dec, const EncDecKvCache& cache, int max_n_kv,
                           int T_enc, bool flash) {
  StepGraph r;
  const char* family = dec.variant->family;
  if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0) {
    transcribe_log(kLogError, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", family, max_n_kv, T_enc);
    return r;
  }
  // The window may be smaller than the cache. A smaller one makes each step cheaper, but rows at
  // or beyond max_n_kv cannot be seen.
  if (!cache_ready(cache) || max_n_kv > cache.n_ctx) {
    transcribe_log(kLogError, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", family, max_n_kv, cache.n_ctx);
    return r;
  }
  if (T_enc > cache.t_enc) {
    transcribe_log(kLogError, "%s step: T_enc=%d exceeds the cross cache (%d)", family, T_enc, cache.t_enc);
    return r;
  }
  const int d = dec.d, H = dec.n_heads;
  r.max_n_kv = max_n_kv;
  r.token_id = graph::graph_input(ctx, GGML_TYPE_I32, {1, 1, 1, 1}, "step.token_id");
  r.pos_id = graph::graph_input(ctx, GGML_TYPE_I32, {1, 1, 1, 1}, "step.pos_id");
  r.kv_idx = graph::graph_input(ctx, GGML_TYPE_I64, {1, 1, 1, 1}, "step.kv_idx");
  // One entry per window place, given directly in F16, so the caller writes half-precision values.
  // When the token goes to row 5, places 0 to 5 must be open and the rest blocked.
  r.mask = graph::graph_input(ctx, GGML_TYPE_F16, {max_n_kv, 1, 1, 1}, "step.mask");
  r.graph = new_graph(ctx, std::max<size_t>(8192, dec.layers.size() * 96 + 256), family, "step");
  if (r.graph == nullptr) return StepGraph{};
  ggml_tensor* x = embed(ctx, dec, ggml_reshape_1d(ctx, r.token_id, 1), ggml_reshape_1d(ctx, r.pos_id, 1), nullptr);
  ggml_tensor* mask = ggml_reshape_2d(ctx, r.mask, max_n_kv, 1);
  ggml_tensor* idx = ggml_reshape_1d(ctx, r.kv_idx, 1);
  for (size_t l = 0; l < dec.layers.size(); ++l) {
    const AedBlockWeights& w = dec.layers[l];
    const int li = static_cast<int>(l);
    x = ggml_add(ctx, x,
                 aed_self_attention_step(ctx, r.graph, layer_norm(ctx, x, w.norm_self_w, w.norm_self_b), cache, mask,
                                         idx, w, H, d, li, max_n_kv, flash));
    x = ggml_add(ctx, x,
                 aed_cross_attention(ctx, layer_norm(ctx, x, w.norm_cross_w, w.norm_cross_b), cache, w.cross_q_w,
                                     w.cross_q_b, w.cross_out_w, w.cross_out_b, H, d, li, T_enc, flash));
    x = ggml_add(ctx, x, feed_forward(ctx, dec, w, x));
  }
  r.argmax = ggml_argmax(ctx, head_logits(ctx, dec, x, nullptr));
  mark(r.argmax, "step.argmax");
  // The last node pulls in everything it depends on. The cache writes were added inside the layer
  // loop, so the graph has them as well.
  ggml_build_forward_expand(r.graph, r.argmax);
  return r;
}

// Steps n utterances at once. The flash refusal is logged, while other bad arguments return an
// empty result in silence, so callers must check the graph before using it.
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const AedDecoder& dec, const EncDecKvCache& cache,
                                          int max_n_kv, int T_max, int n, bool flash) {
  BatchedStepGraph r;
  if (ctx == nullptr || max_n_kv <= 0 || T_max <= 0 || n <= 0) return r;
  if (!flash) {
    transcribe_log(kLogError, "%s step(batched): requires flash path", dec.variant->family);
    return r;
  }
  if (!cache_ready(cache) || max_n_kv > cache.n_ctx || n > cache.n_batch || T_max > cache.t_enc) return r;
  const int d = dec.d, H = dec.n_heads;
  r.max_n_kv = max_n_kv;
  r.n = n;
  r.token_ids = graph::graph_input(ctx, GGML_TYPE_I32, {n, 1, 1, 1}, "step.token_ids");
  r.pos_ids = graph::graph_input(ctx, GGML_TYPE_I32, {n, 1, 1, 1}, "step.pos_ids");
  // One row index per utterance, kept apart from pos_ids, so an utterance's cache row and its
  // position id can be set separately.
  r.kv_idx = graph::graph_input(ctx, GGML_TYPE_I64, {1, n, 1, 1}, "step.kv_idx");
  // The last dimension is the utterance and the head dimension is 1, so one mask column is shared
  // by all heads of an utterance while each utterance hides its own unfilled rows.
  r.self_mask = graph::graph_input(ctx, GGML_TYPE_F16, {max_n_kv, 1, 1, n}, "step.self_mask");
  r.cross_mask = graph::graph_input(ctx, GGML_TYPE_F16, {T_max, 1, 1, n}, "step.cross_mask");
  // Written once per build while the others change every step: as an
  // output its memory is never handed to later nodes.
  ggml_set_output(r.cross_mask);
  r.graph = new_graph(ctx, static_cast<size_t>(decoder_graph_nodes(static_cast<int64_t>(dec.layers.size()))),
                      dec.variant->family, nullptr);
  if (r.graph == nullptr) return BatchedStepGraph{};
  ggml_tensor* x = embed(ctx, dec, ggml_reshape_1d(ctx, r.token_ids, n), ggml_reshape_1d(ctx, r.pos_ids, n), nullptr);
  // Column b holds the single index for utterance b, the shape that the row write needs to match
  // its [d, 1, n] source.
  ggml_tensor* idx = ggml_reshape_2d(ctx, r.kv_idx, 1, n);
  for (size_t l = 0; l < dec.layers.size(); ++l) {
    const AedBlockWeights& w = dec.layers[l];
    const int li = static_cast<int>(l);
    x = ggml_add(ctx, x,
                 aed_self_attention_step_batched(ctx, r.graph, layer_norm(ctx, x, w.norm_self_w, w.norm_self_b), cache,
                                                 r.self_mask, idx, w, H, d, li, max_n_kv, n));
    x = ggml_add(ctx, x,
                 kv_attention_batched(ctx, layer_norm(ctx, x, w.norm_cross_w, w.norm_cross_b), cache.k_cross,
                                      cache.v_cross, r.cross_mask, w.cross_q_w, w.cross_q_b, w.cross_out_w,
                                      w.cross_out_b, H, d, li, cache.t_enc, n));
    x = ggml_add(ctx, x, feed_forward(ctx, dec, w, x));
  }
  // The scores have one column per utterance, so argmax gives n token ids in batch order.
  r.argmax = ggml_argmax(ctx, head_logits(ctx, dec, x, nullptr));
  mark(r.argmax, "step.argmax");
  ggml_build_forward_expand(r.graph, r.argmax);
  return r;
}

}  // namespace transcribe::cohere
