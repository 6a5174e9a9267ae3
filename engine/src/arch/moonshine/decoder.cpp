// The Moonshine decoder as ggml graphs: the attention core, the rotary
// embedding, the self- and cross-attention pieces in their prompt, step and
// batched forms, the gated feed-forward, and the prompt, step, batched step
// and cross K/V graphs. Every piece works over a DecoderSpec, so both
// Moonshine families share it.
#include "arch/moonshine/moonshine.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <cmath>
#include <cstdio>

namespace transcribe::moonshine {
namespace {

// The products keep the accumulator the backend chooses for the weight's type.
constexpr auto kProductPrecision = graph::MatmulPrecision::kWeightType;

size_t elem(const ggml_tensor* t) { return ggml_element_size(t); }

// Zero-pads the head dimension of [hd, n, h, B] to hp (F32, contiguous).
ggml_tensor* pad_heads(ggml_context* ctx, ggml_tensor* x, int hd, int hp) {
  // Cache reads arrive as strided views and may be F16. The cast converts and packs in one step,
  // while an F32 tensor only needs packing.
  ggml_tensor* t = x->type == GGML_TYPE_F32 ? ggml_cont(ctx, x) : ggml_cast(ctx, x, GGML_TYPE_F32);
  return ggml_pad(ctx, t, hp - hd, 0, 0, 0);
}

// The decoder layer around the two attention outputs.
ggml_tensor* layer_tail(ggml_context* ctx, ggml_tensor* x1, const DecoderLayer& l, const DecoderSpec& spec,
                        ggml_tensor* cross) {
  // The cross output must have been computed from x1, because it is added back to x1 here. The
  // feed-forward then normalises that sum and adds its own result, so each sublayer has its own
  // residual path.
  ggml_tensor* x2 = ggml_add(ctx, x1, cross);
  return ggml_add(ctx, x2,
                  gated_ffn(ctx, layer_norm(ctx, x2, l.norm_ffn, nullptr), l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b,
                            spec.ffn_dim));
}

bool block_selected(const DecoderSpec& spec, int index) {
  // Without a dump_block callback every block is selected. With one, it receives the index and the
  // layer count.
  return spec.dump_block == nullptr || spec.dump_block(index, static_cast<int>(spec.layers.size()));
}

ggml_tensor* block_name(ggml_tensor* t, int index) {
  char name[64];
  std::snprintf(name, sizeof name, "dec.block.%d.out", index);
  return name_tensor(t, name);
}

// Final norm, head and the arg-max of every column: [B] I32.
ggml_tensor* head_argmax(ggml_context* ctx, const DecoderSpec& spec, ggml_tensor* x, const char* name) {
  // The head product gives one column of vocabulary scores per input column, so the arg-max yields
  // one token per column: a single token for a plain step, B tokens for a batched one.
  ggml_tensor* logits = ggml_mul_mat(ctx, spec.head, layer_norm(ctx, x, spec.final_norm, nullptr));
  ggml_tensor* out = name_tensor(ggml_argmax(ctx, logits), name);
  ggml_set_output(out);
  return out;
}

// [d, n] -> [hd, h, n] (contiguous).
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, const DecoderSpec& spec) {
  // The reshape moves no data: each column of d values is read as h consecutive heads of head_size
  // values. Keeping the sequence in the third dimension matters because ggml's rope takes one
  // position per index of that dimension.
  return ggml_reshape_3d(ctx, x, spec.head_size, spec.h, x->ne[1]);
}

}  // namespace

int padded_head_size(int head_size, int pad_multiple) {
  if (pad_multiple <= 0 || head_size <= 0) return head_size;
  // Rounds up to the next multiple: a head of 36 with multiple 8 gives 43 / 8 = 5, hence 40. A
  // head of 40 stays 40. A multiple of zero or less turns the padding off.
  return (head_size + pad_multiple - 1) / pad_multiple * pad_multiple;
}

int rotary_dims(int head_size, float partial_rotary_factor) {
  const int r = static_cast<int>(std::trunc(static_cast<double>(head_size) * static_cast<double>(partial_rotary_factor)));
  // Rotation works on pairs of values, so the count is clamped to the head and its lowest bit
  // cleared. A head of 36 with factor 0.75 gives 27, then 26; the other 10 values pass through
  // unrotated.
  return std::max(0, std::min(r, head_size)) & ~1;
}

DecoderSpec decoder_spec(const Weights& w, const Hparams& hp) {
  DecoderSpec s;
  s.layers = w.dec_layers;
  s.token_embd = w.token_embd;
  s.final_norm = w.dec_final_norm;
  // The output head is the token embedding itself, so changing that tensor changes both the input
  // lookup and the scores.
  s.head = w.token_embd;
  s.d = hp.dec_d_model;
  s.h = hp.dec_n_heads;
  // A head count of zero or less gives a head size of 0 instead of a division by zero.
  s.head_size = hp.dec_n_heads > 0 ? hp.dec_d_model / hp.dec_n_heads : 0;
  s.ffn_dim = hp.dec_ffn_dim;
  s.partial_rotary_factor = hp.partial_rotary_factor;
  s.rope_theta = hp.rope_theta;
  s.pad_multiple = hp.pad_head_dim_to_multiple_of;
  s.family = kFamily;
  return s;
}

std::vector<float> causal_mask(int n_past, int n) {
  const int n_kv = n_past + n;
  // Everything starts blocked and the loop opens the allowed part. Row i begins at i * n_kv, the
  // layout of a ggml tensor [n_kv, n]. With n_past 2 and n 3 there are five columns: row 0 opens
  // columns 0 to 2, row 1 opens 0 to 3, and row 2 opens all five.
  std::vector<float> mask(static_cast<size_t>(n_kv) * static_cast<size_t>(std::max(n, 0)), -1e9f);
  for (int i = 0; i < n; ++i)
    for (int p = 0; p <= n_past + i; ++p) mask[static_cast<size_t>(i) * n_kv + p] = 0.0f;
  return mask;
}

int step_window(int n) {
  // Windows are 64, 128, 256 and so on, so lengths 65 to 128 share one window of 128. The graph's
  // shape then changes only when a length crosses a power of two, not with each token.
  int64_t w = 64;
  while (w < n) w *= 2;
  return static_cast<int>(w);
}

ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int head_size, float partial_factor,
                    float theta) {
  const int r = rotary_dims(head_size, partial_factor);
  // With no dimensions to rotate the input tensor itself is returned, so callers must not count on
  // getting a new node.
  if (r <= 0) return x;
  // Mode 0 rotates neighbouring values as pairs, and only the first r values of each head. Queries
  // and keys must go through here with the same factor and theta, otherwise their relative
  // positions no longer match.
  return ggml_rope_ext(ctx, x, positions, nullptr, r, 0, 0, theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            ggml_tensor* out_w, int hd, int pad_multiple, int d, bool flash) {
  (void)d;
  // The inputs are q [hd, nq, h, B] and k and v [hd, nk, h, B]. The dimensions are read before
  // padding, which alters only the head size.
  const int hp = padded_head_size(hd, pad_multiple);
  const int64_t h = q->ne[2];
  const int64_t nq = q->ne[1];
  const int64_t B = q->ne[3];
  if (hp > hd) {
    q = pad_heads(ctx, q, hd, hp);
    k = pad_heads(ctx, k, hd, hp);
    v = pad_heads(ctx, v, hd, hp);
  }
  // The scale uses the real head size, not the padded one. The added zeros contribute nothing to a
  // dot product, so padding leaves the scores as they were.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* o = nullptr;  // [hp, h, nq, B]
  // The special processor path needs both tests to pass; otherwise ggml's own flash attention
  // runs. All three branches must deliver [hp, h, nq, B], because the code after them does not
  // know which one ran.
  if (flash && processor_attention_applies(out_w, nq) && processor_attention_fits(q, k, v, mask)) {
    o = processor_attention(ctx, q, k, v, mask, scale);
  } else if (flash) {
    o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, ggml_cont(ctx, q));  // [nk, nq, h, B]
    // The operator multiplies by the scale first and then adds the mask, so mask entries are 0 or
    // a large negative value and are not themselves scaled. A null mask leaves every key visible.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // The matrix product sums over the first dimension, so the values are turned to put the keys
    // there. The copy is needed because ggml refuses a transposed first operand.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [nk, hp, h, B]
    ggml_tensor* r = ggml_mul_mat(ctx, vt, probs);                        // [hp, nq, h, B]
    o = ggml_permute(ctx, r, 0, 2, 1, 3);
  }
  // The padding is cut off before the heads are joined. If it stayed, the joined row would be hp *
  // h values long and would not fit the output weight. With heads of 36 padded to 40, the view
  // keeps 36 of every 40 values.
  if (hp > hd) o = ggml_view_4d(ctx, o, hd, h, nq, B, o->nb[1], o->nb[2], o->nb[3], 0);
  // The view or permute above may leave gaps, so the data is packed before heads are merged.
  // Queries and batch fold into one column dimension: a batched step with nq 1 comes out as [d,
  // B], the shape of the residual it is added to.
  o = ggml_reshape_2d(ctx, ggml_cont(ctx, o), hd * h, nq * B);
  return graph::linear(ctx, o, out_w, nullptr, graph::MatmulPrecision::kWeightType);
}

ggml_tensor* gated_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w,
                       ggml_tensor* fc2_b, int f) {
  ggml_tensor* y = graph::linear(ctx, x, fc1_w, fc1_b, kProductPrecision);  // [2f, n]
  const int64_t n = y->ne[1];
  // The first half of fc1's output is the value and the second half the gate. Swapping them would
  // apply the SiLU to the wrong half and change the result.
  ggml_tensor* a = ggml_cont(ctx, ggml_view_2d(ctx, y, f, n, y->nb[1], 0));
  ggml_tensor* g = ggml_cont(ctx, ggml_view_2d(ctx, y, f, n, y->nb[1], static_cast<size_t>(f) * elem(y)));
  return graph::linear(ctx, ggml_mul(ctx, ggml_silu(ctx, g), a), fc2_w, fc2_b, kProductPrecision);
}

ggml_tensor* self_attention_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                    const SelfCrossKvCache& cache, ggml_tensor* positions, ggml_tensor* mask,
                                    const DecoderLayer& l, const DecoderSpec& spec, int layer, int n_past, int n,
                                    bool flash) {
  const int hd = spec.head_size;
  const int d = spec.d;
  const int n_kv = n_past + n;
  ggml_tensor* q = rotate(ctx, split_heads(ctx, ggml_mul_mat(ctx, l.self_q, x), spec), positions, hd,
                          spec.partial_rotary_factor, spec.rope_theta);
  ggml_tensor* k = rotate(ctx, split_heads(ctx, ggml_mul_mat(ctx, l.self_k, x), spec), positions, hd,
                          spec.partial_rotary_factor, spec.rope_theta);
  // Values are stored without rotation; only queries and keys carry positions.
  ggml_tensor* v = ggml_mul_mat(ctx, l.self_v, x);
  const int64_t count = static_cast<int64_t>(d) * n;
  // Each layer owns n_ctx rows of d values, and the new rows go after the n_past old ones. For
  // layer 2 with n_ctx 448 and n_past 5 the write starts at row 901.
  const int64_t offset = static_cast<int64_t>(d) * (static_cast<int64_t>(layer) * cache.n_ctx + n_past);
  // The copies enter the graph before the attention that reads the cache. The reads below view the
  // cache tensor directly and have no edge to these copies, so this insertion order is what makes
  // them see the new rows. The copy also converts to the cache's type.
  ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, count, offset * elem(cache.self_k))));
  ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, count, offset * elem(cache.self_v))));
  const int64_t first = static_cast<int64_t>(layer) * cache.n_ctx * d;
  auto read = [&](ggml_tensor* c) {
    // A cache row holds all heads side by side. Stepping by d to the next token and by hd to the
    // next head gives [hd, n_kv, h] without moving data. The view starts at the layer's first row,
    // so old and new tokens are both read.
    return ggml_view_3d(ctx, c, hd, n_kv, spec.h, static_cast<size_t>(d) * elem(c), static_cast<size_t>(hd) * elem(c),
                        static_cast<size_t>(first) * elem(c));
  };
  return attention_core(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), read(cache.self_k), read(cache.self_v), mask,
                        l.self_out, hd, spec.pad_multiple, d, flash);
}

ggml_tensor* self_attention_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                 const SelfCrossKvCache& cache, ggml_tensor* position, ggml_tensor* row,
                                 ggml_tensor* mask, const DecoderLayer& l, const DecoderSpec& spec, int layer,
                                 int max_n_kv, bool flash) {
  const int hd = spec.head_size;
  const int d = spec.d;
  // The position drives the rotation and the separate row input drives the cache write. Both are
  // graph inputs, so the built graph can run for successive tokens with new input values.
  ggml_tensor* q = rotate(ctx, split_heads(ctx, ggml_mul_mat(ctx, l.self_q, x), spec), position, hd,
                          spec.partial_rotary_factor, spec.rope_theta);
  ggml_tensor* k = rotate(ctx, split_heads(ctx, ggml_mul_mat(ctx, l.self_k, x), spec), position, hd,
                          spec.partial_rotary_factor, spec.rope_theta);
  ggml_tensor* v = ggml_mul_mat(ctx, l.self_v, x);
  auto layer_rows = [&](ggml_tensor* c) {
    // This view covers the layer's full n_ctx rows, so the row index is relative to the layer and
    // not to the whole tensor.
    return ggml_view_2d(ctx, c, d, cache.n_ctx, static_cast<size_t>(d) * elem(c),
                        static_cast<size_t>(layer) * cache.n_ctx * d * elem(c));
  };
  // The reads view the scatters' results, so every read follows this
  // step's write.
  ggml_tensor* k_written = ggml_set_rows(ctx, layer_rows(cache.self_k), ggml_reshape_2d(ctx, k, d, 1), row);
  ggml_tensor* v_written = ggml_set_rows(ctx, layer_rows(cache.self_v), ggml_reshape_2d(ctx, v, d, 1), row);
  ggml_build_forward_expand(graph, k_written);
  ggml_build_forward_expand(graph, v_written);
  auto read = [&](ggml_tensor* c) {
    // The offset is 0 because the scatter's result already starts at this layer. The window always
    // spans max_n_kv rows, written or not. A cleared key scores 0, which the softmax still gives
    // weight, so the mask has to hide unwritten rows.
    return ggml_view_3d(ctx, c, hd, max_n_kv, spec.h, static_cast<size_t>(d) * elem(c),
                        static_cast<size_t>(hd) * elem(c), 0);
  };
  return attention_core(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), read(k_written), read(v_written), mask, l.self_out, hd,
                        spec.pad_multiple, d, flash);
}

ggml_tensor* self_attention_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                         const SelfCrossKvCache& cache, ggml_tensor* positions, ggml_tensor* rows,
                                         ggml_tensor* mask, const DecoderLayer& l, const DecoderSpec& spec, int layer,
                                         int max_n_kv, int B) {
  const int hd = spec.head_size;
  const int d = spec.d;
  const int64_t n_ctx = cache.n_ctx;
  // Here x is [d, B], one token per utterance. The batch sits where the sequence normally does, so
  // every utterance gets its own position.
  ggml_tensor* q = rotate(ctx, split_heads(ctx, ggml_mul_mat(ctx, l.self_q, x), spec), positions, hd,
                          spec.partial_rotary_factor, spec.rope_theta);  // [hd, h, B]
  ggml_tensor* k = rotate(ctx, split_heads(ctx, ggml_mul_mat(ctx, l.self_k, x), spec), positions, hd,
                          spec.partial_rotary_factor, spec.rope_theta);
  ggml_tensor* v = ggml_mul_mat(ctx, l.self_v, x);
  // Within a layer the utterances follow each other, n_ctx rows apiece. With B 4 and n_ctx 128,
  // layer 1 starts at row 512 and its utterance 2 at row 768. The layer stride uses the B passed
  // in, not cache.n_batch, so steps that share a cache must keep the same B.
  const int64_t first = static_cast<int64_t>(layer) * B * n_ctx * d;
  auto layer_rows = [&](ggml_tensor* c) {
    return ggml_view_3d(ctx, c, d, n_ctx, B, static_cast<size_t>(d) * elem(c), static_cast<size_t>(d * n_ctx) * elem(c),
                        static_cast<size_t>(first) * elem(c));
  };
  // The row tensor is [1, B], so each utterance writes at its own index and the utterances may
  // differ in length.
  ggml_tensor* k_written = ggml_set_rows(ctx, layer_rows(cache.self_k), ggml_reshape_3d(ctx, k, d, 1, B), rows);
  ggml_tensor* v_written = ggml_set_rows(ctx, layer_rows(cache.self_v), ggml_reshape_3d(ctx, v, d, 1, B), rows);
  ggml_build_forward_expand(graph, k_written);
  ggml_build_forward_expand(graph, v_written);
  auto read = [&](ggml_tensor* c) {
    return ggml_view_4d(ctx, c, hd, max_n_kv, spec.h, B, static_cast<size_t>(d) * elem(c),
                        static_cast<size_t>(hd) * elem(c), static_cast<size_t>(d * n_ctx) * elem(c), 0);
  };
  // [hd, 1, h, B], contiguous: the flash kernels of some backends read a
  // batched query only in that layout.
  ggml_tensor* qb = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, spec.h, 1, B), 0, 2, 1, 3));
  return attention_core(ctx, qb, read(k_written), read(v_written), mask, l.self_out, hd, spec.pad_multiple, d, true);
}

ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* x, const SelfCrossKvCache& cache, const DecoderLayer& l,
                             const DecoderSpec& spec, int layer, int T_enc, bool flash) {
  const int hd = spec.head_size;
  const int d = spec.d;
  // Cross-attention rotates neither queries nor keys, so no positions are passed in.
  ggml_tensor* q = ggml_permute(ctx, split_heads(ctx, ggml_mul_mat(ctx, l.cross_q, x), spec), 0, 2, 1, 3);
  // Layers are packed by T_enc, not by cross_len. The T_enc given here must equal the one used to
  // fill the cross cache, or every layer after the first would be read from the wrong place.
  const int64_t first = static_cast<int64_t>(d) * layer * T_enc;
  auto read = [&](ggml_tensor* c) {
    return ggml_view_3d(ctx, c, hd, T_enc, spec.h, static_cast<size_t>(d) * elem(c), static_cast<size_t>(hd) * elem(c),
                        static_cast<size_t>(first) * elem(c));
  };
  return attention_core(ctx, q, read(cache.cross_k), read(cache.cross_v), nullptr, l.cross_out, hd, spec.pad_multiple,
                        d, flash);
}

ggml_tensor* cross_attention_batched(ggml_context* ctx, ggml_tensor* x, const SelfCrossKvCache& cache,
                                     ggml_tensor* cross_mask, const DecoderLayer& l, const DecoderSpec& spec, int layer,
                                     int T_enc, int B) {
  const int hd = spec.head_size;
  const int d = spec.d;
  // Each utterance contributes one query. The explicit dimension of 1 keeps the batch in the
  // fourth dimension, where the cached keys and values have it.
  ggml_tensor* q = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, l.cross_q, x), hd, spec.h, 1, B);
  q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, 1, h, B]
  // The offset follows the layout written by build_cross_kv_graph_batched: per layer, B blocks of
  // T_enc rows. Both T_enc and B must match that graph. With T_enc 100 and B 4, layer 2 starts at
  // row 800.
  const int64_t first = static_cast<int64_t>(d) * layer * T_enc * B;
  auto read = [&](ggml_tensor* c) {
    return ggml_view_4d(ctx, c, hd, T_enc, spec.h, B, static_cast<size_t>(d) * elem(c),
                        static_cast<size_t>(hd) * elem(c), static_cast<size_t>(d) * T_enc * elem(c),
                        static_cast<size_t>(first) * elem(c));
  };
  // The mask is [T_enc, 1, 1, B], so it can hide different encoder frames for each utterance while
  // all heads share it.
  return attention_core(ctx, q, read(cache.cross_k), read(cache.cross_v), cross_mask, l.cross_out, hd,
                        spec.pad_multiple, d, true);
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const DecoderSpec& spec, const SelfCrossKvCache& cache,
                                    int n_tokens, int n_past, int T_enc, bool argmax, bool flash) {
  DecoderGraph r;
  if (ctx == nullptr || n_tokens < 1 || T_enc < 1 || n_past < 0) {
    transcribe_log(kLogError, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", spec.family,
                   static_cast<void*>(ctx), n_tokens, T_enc);
    return r;
  }
  // The sum is taken in 64 bits, so a large n_past cannot wrap round and slip past the limit
  // below.
  const int64_t n_kv = int64_t{n_tokens} + n_past;
  if (cache.self_k == nullptr || n_kv > cache.n_ctx) {
    transcribe_log(kLogError, "%s decoder_kv: n_kv=%lld exceeds n_ctx=%d", spec.family, static_cast<long long>(n_kv),
                   cache.n_ctx);
    return r;
  }
  // The cross tensors have room for cross_len * n_batch frames per layer, and this form packs
  // layers by T_enc. A cache with cross_len 100 and n_batch 4 therefore accepts a single run of
  // 250 frames.
  if (int64_t{T_enc} > int64_t{cache.cross_len} * cache.n_batch) {
    transcribe_log(kLogError, "%s decoder_kv: T_enc=%d exceeds the cross cache (%d)", spec.family, T_enc,
                   cache.cross_len);
    return r;
  }
  const int n = n_tokens;
  r.token_ids = graph::graph_input(ctx, GGML_TYPE_I32, {n}, "dec.token_ids");
  r.pos_ids = graph::graph_input(ctx, GGML_TYPE_I32, {n}, "dec.pos_ids");
  ggml_tensor* mask = nullptr;
  // A single new token may attend to every row up to its own, so it needs no mask. For longer
  // input the F32 mask has the layout of causal_mask(). In F16 its blocked value of -1e9 is out of
  // range and becomes minus infinity.
  if (n > 1) {
    r.causal_mask = graph::graph_input(ctx, GGML_TYPE_F32, {n_kv, n}, "dec.causal_mask");
    mask = ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16);
  }
  r.token_emb = name_tensor(ggml_get_rows(ctx, spec.token_embd, r.token_ids), "dec.token_emb");
  // Scaling by 1 leaves the values alone and yields a second node that can carry its own name.
  r.embed_sum = name_tensor(ggml_scale(ctx, r.token_emb, 1.0f), "dec.embed_sum");
  // The graph must exist before the layers are built, because self-attention inserts its cache
  // writes into it as it goes.
  r.graph = graph::new_named_graph(ctx, decoder_budget(spec.layers.size()), spec.family, "decoder_kv");
  if (r.graph == nullptr) return r;
  ggml_tensor* x = r.embed_sum;
  for (size_t i = 0; i < spec.layers.size(); ++i) {
    const DecoderLayer& l = spec.layers[i];
    const int li = static_cast<int>(i);
    // Normalisation is applied to each sublayer's input, while the residual x is added
    // unnormalised. Cross-attention then takes its query from x1, after self-attention.
    ggml_tensor* x1 = ggml_add(ctx, x,
                               self_attention_prefill(ctx, r.graph, layer_norm(ctx, x, l.norm_self, nullptr), cache,
                                                      r.pos_ids, mask, l, spec, li, n_past, n, flash));
    x = layer_tail(ctx, x1, l, spec,
                   cross_attention(ctx, layer_norm(ctx, x1, l.norm_cross, nullptr), cache, l, spec, li, T_enc, flash));
    if (block_selected(spec, li)) r.block_outs.push_back(block_name(x, li));
  }
  r.out_before_head = name_tensor(layer_norm(ctx, x, spec.final_norm, nullptr), "dec.out_before_head");
  r.logits_raw = name_tensor(ggml_mul_mat(ctx, spec.head, r.out_before_head), "dec.logits_raw");
  ggml_tensor* output = nullptr;
  if (argmax) {
    ggml_tensor* last = r.logits_raw;
    // Only the last position predicts the next token. With n 5 the view picks column 4, so the
    // arg-max returns one token instead of five.
    if (n > 1)
      last = ggml_cont(ctx, ggml_view_2d(ctx, r.logits_raw, r.logits_raw->ne[0], 1, r.logits_raw->nb[1],
                                         static_cast<size_t>(n - 1) * r.logits_raw->nb[1]));
    r.argmax = name_tensor(ggml_argmax(ctx, last), "dec.argmax");
    output = r.argmax;
  } else {
    // Without argmax the output is the log-probability of every token at every position.
    r.logits = name_tensor(ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)), "dec.logits");
    output = r.logits;
  }
  ggml_set_output(output);
  // Dump outputs are marked only when the cache starts empty, so later calls with n_past above 0
  // add none. The null test skips logits, which the arg-max branch leaves unset.
  if (n_past == 0) {
    for (ggml_tensor* t : {r.token_emb, r.embed_sum, r.out_before_head, r.logits_raw, r.logits})
      if (t != nullptr) dump_mark_output(t);
    for (ggml_tensor* t : r.block_outs) dump_mark_output(t);
  }
  // The cache copies are already in the graph; this adds whatever else the output depends on.
  ggml_build_forward_expand(r.graph, output);
  return r;
}

StepGraph build_step_graph(ggml_context* ctx, const DecoderSpec& spec, const SelfCrossKvCache& cache, int max_n_kv,
                           int T_enc, bool flash) {
  StepGraph r;
  r.max_n_kv = max_n_kv;
  if (ctx == nullptr || max_n_kv < 1 || T_enc < 1) {
    transcribe_log(kLogError, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", spec.family, max_n_kv, T_enc);
    return r;
  }
  // The window is read in full at each step, so it must fit the n_ctx rows of a layer even when
  // fewer are filled.
  if (cache.self_k == nullptr || max_n_kv > cache.n_ctx) {
    transcribe_log(kLogError, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", spec.family, max_n_kv, cache.n_ctx);
    return r;
  }
  if (int64_t{T_enc} > int64_t{cache.cross_len} * cache.n_batch) {
    transcribe_log(kLogError, "%s step: T_enc=%d exceeds the cross cache (%d)", spec.family, T_enc, cache.cross_len);
    return r;
  }
  r.token_id = graph::graph_input(ctx, GGML_TYPE_I32, {1}, "step.token_id");
  r.pos_id = graph::graph_input(ctx, GGML_TYPE_I32, {1}, "step.pos_id");
  r.kv_idx = graph::graph_input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
  // The mask is a single row over the window and is supplied in F16 directly, unlike the prompt
  // graph, which casts an F32 input.
  r.mask = graph::graph_input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
  r.graph = graph::new_named_graph(ctx, decoder_budget(spec.layers.size()), spec.family, "step");
  if (r.graph == nullptr) return r;
  ggml_tensor* x = ggml_get_rows(ctx, spec.token_embd, r.token_id);
  for (size_t i = 0; i < spec.layers.size(); ++i) {
    const DecoderLayer& l = spec.layers[i];
    const int li = static_cast<int>(i);
    // The layer has the same order as in the prompt graph; only self-attention differs, scattering
    // one row instead of copying a run. Both forms must agree on the cache layout, since a step
    // reads the rows the prompt wrote.
    ggml_tensor* x1 = ggml_add(ctx, x,
                               self_attention_step(ctx, r.graph, layer_norm(ctx, x, l.norm_self, nullptr), cache,
                                                   r.pos_id, r.kv_idx, r.mask, l, spec, li, max_n_kv, flash));
    x = layer_tail(ctx, x1, l, spec,
                   cross_attention(ctx, layer_norm(ctx, x1, l.norm_cross, nullptr), cache, l, spec, li, T_enc, flash));
  }
  r.argmax = head_argmax(ctx, spec, x, "step.argmax");
  ggml_build_forward_expand(r.graph, r.argmax);
  return r;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const DecoderSpec& spec, const SelfCrossKvCache& cache,
                                          int max_n_kv, int T_enc, int B, bool flash, ggml_tensor* cross_mask) {
  BatchedStepGraph r;
  r.max_n_kv = max_n_kv;
  r.B = B;
  if (ctx == nullptr || max_n_kv < 1 || T_enc < 1 || B < 1) return r;
  // The batched attention pieces ask for flash attention unconditionally, so a caller that has it
  // turned off is refused.
  if (!flash) {
    transcribe_log(kLogError, "%s step(batched): requires flash path", spec.family);
    return r;
  }
  // The views below must stay inside the cache.
  if (cache.self_k == nullptr || max_n_kv > cache.n_ctx || B > cache.n_batch || T_enc > cache.cross_len) return r;
  r.token_ids = graph::graph_input(ctx, GGML_TYPE_I32, {B}, "step.token_ids");
  r.pos_ids = graph::graph_input(ctx, GGML_TYPE_I32, {B}, "step.pos_ids");
  r.kv_idx = graph::graph_input(ctx, GGML_TYPE_I64, {1, B}, "step.kv_idx");
  r.self_mask = graph::graph_input(ctx, GGML_TYPE_F16, {max_n_kv, 1, 1, B}, "step.self_mask");
  if (cross_mask != nullptr) {
    // A mask supplied by the caller must match the shape the attention reads. On a mismatch a
    // fresh empty record is returned, which drops the inputs created above.
    if (cross_mask->type != GGML_TYPE_F16 || cross_mask->ne[0] != T_enc || cross_mask->ne[1] != 1 ||
        cross_mask->ne[2] != 1 || cross_mask->ne[3] != B)
      return BatchedStepGraph{};
    r.cross_mask = cross_mask;
  } else {
    r.cross_mask = graph::graph_input(ctx, GGML_TYPE_F16, {T_enc, 1, 1, B}, "step.cross_mask");
    // Written once per build while the other inputs are written before
    // every step: the allocator hands an input's memory to later nodes once
    // its last reader has run, but never an output's.
    ggml_set_output(r.cross_mask);
  }
  r.graph = graph::new_named_graph(ctx, batched_step_budget(spec.layers.size()), spec.family, nullptr);
  if (r.graph == nullptr) return r;
  ggml_tensor* x = ggml_get_rows(ctx, spec.token_embd, r.token_ids);  // [d, B]
  for (size_t i = 0; i < spec.layers.size(); ++i) {
    const DecoderLayer& l = spec.layers[i];
    const int li = static_cast<int>(i);
    ggml_tensor* x1 =
        ggml_add(ctx, x,
                 self_attention_step_batched(ctx, r.graph, layer_norm(ctx, x, l.norm_self, nullptr), cache, r.pos_ids,
                                             r.kv_idx, r.self_mask, l, spec, li, max_n_kv, B));
    x = layer_tail(ctx, x1, l, spec,
                   cross_attention_batched(ctx, layer_norm(ctx, x1, l.norm_cross, nullptr), cache, r.cross_mask, l,
                                           spec, li, T_enc, B));
  }
  r.argmax = head_argmax(ctx, spec, x, "step.argmax");
  ggml_build_forward_expand(r.graph, r.argmax);
  return r;
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const DecoderSpec& spec, const SelfCrossKvCache& cache,
                                  int T_enc) {
  CrossKvGraph r;
  if (ctx == nullptr || T_enc < 1) {
    transcribe_log(kLogError, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", spec.family, static_cast<void*>(ctx),
                   T_enc);
    return r;
  }
  if (cache.cross_k == nullptr || int64_t{T_enc} > int64_t{cache.cross_len} * cache.n_batch) {
    transcribe_log(kLogError, "%s cross_kv: T_enc=%d exceeds the cross cache (%d)", spec.family, T_enc,
                   cache.cross_len);
    return r;
  }
  const int d = spec.d;
  // The encoder output is the only input. The graph has no result tensor: its effect is the data
  // left in the cross cache.
  r.encoder_out = graph::graph_input(ctx, GGML_TYPE_F32, {d, T_enc}, "dec.encoder_out");
  r.graph = graph::new_named_graph(ctx, cross_kv_budget(spec.layers.size(), false), spec.family, "cross_kv");
  if (r.graph == nullptr) return r;
  const int64_t count = static_cast<int64_t>(d) * T_enc;
  for (size_t i = 0; i < spec.layers.size(); ++i) {
    const DecoderLayer& l = spec.layers[i];
    // Layer i starts at i * T_enc rows, the packing cross_attention reads back. Neither the self
    // rows nor cross_ready is changed here, as the cache is taken as const.
    const int64_t offset = static_cast<int64_t>(i) * count;
    ggml_tensor* k = ggml_mul_mat(ctx, l.cross_k, r.encoder_out);
    ggml_tensor* v = ggml_mul_mat(ctx, l.cross_v, r.encoder_out);
    // Each copy is a root of the graph. Nothing else depends on it, so without its own expand call
    // it would never run.
    ggml_build_forward_expand(
        r.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, count, offset * elem(cache.cross_k))));
    ggml_build_forward_expand(
        r.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, count, offset * elem(cache.cross_v))));
  }
  return r;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderSpec& spec, const SelfCrossKvCache& cache,
                                          int T_enc, int B) {
  CrossKvGraph r;
  if (ctx == nullptr || T_enc < 1 || B < 1) return r;
  // Utterances and frames are bounded separately here, unlike the plain form, which accepts any
  // T_enc up to their product.
  if (cache.cross_k == nullptr || T_enc > cache.cross_len || B > cache.n_batch) return r;
  const int d = spec.d;
  r.encoder_out = graph::graph_input(ctx, GGML_TYPE_F32, {d, T_enc, B, 1}, "dec.encoder_out");
  r.graph = graph::new_named_graph(ctx, cross_kv_budget(spec.layers.size(), true), spec.family, nullptr);
  if (r.graph == nullptr) return r;
  for (size_t i = 0; i < spec.layers.size(); ++i) {
    const DecoderLayer& l = spec.layers[i];
    const int64_t first = static_cast<int64_t>(i) * d * T_enc * B;
    auto dst = [&](ggml_tensor* c) {
      // The destination has the shape of the product, [d, T_enc, B], with utterance b at b * T_enc
      // rows from the layer's start. The copy converts F32 to the cache's type.
      return ggml_view_3d(ctx, c, d, T_enc, B, static_cast<size_t>(d) * elem(c),
                          static_cast<size_t>(d) * T_enc * elem(c), static_cast<size_t>(first) * elem(c));
    };
    ggml_build_forward_expand(r.graph, ggml_cpy(ctx, ggml_mul_mat(ctx, l.cross_k, r.encoder_out), dst(cache.cross_k)));
    ggml_build_forward_expand(r.graph, ggml_cpy(ctx, ggml_mul_mat(ctx, l.cross_v, r.encoder_out), dst(cache.cross_v)));
  }
  return r;
}

// Moonshine's own records.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                    const SelfCrossKvCache& cache, int n_tokens, int n_past, int T_enc, bool argmax,
                                    bool flash) {
  // The record is derived from the weights and hyperparameters on each call, so the shared
  // builders hold no state between calls.
  return build_decoder_graph_kv(ctx, decoder_spec(w, hp), cache, n_tokens, n_past, T_enc, argmax, flash);
}
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const SelfCrossKvCache& cache,
                           int max_n_kv, int T_enc, bool flash) {
  return build_step_graph(ctx, decoder_spec(w, hp), cache, max_n_kv, T_enc, flash);
}
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const SelfCrossKvCache& cache, int max_n_kv, int T_enc, int B, bool flash) {
  return build_step_graph_batched(ctx, decoder_spec(w, hp), cache, max_n_kv, T_enc, B, flash);
}
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                  const SelfCrossKvCache& cache, int T_enc) {
  return build_cross_kv_graph(ctx, decoder_spec(w, hp), cache, T_enc);
}
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const SelfCrossKvCache& cache, int T_enc, int B) {
  return build_cross_kv_graph_batched(ctx, decoder_spec(w, hp), cache, T_enc, B);
}

}  // namespace transcribe::moonshine
