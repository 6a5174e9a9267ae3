#include "conformer/conformer.hpp"

#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace transcribe {

namespace {

// The element type keys and values are cast to before fused attention, or
// GGML_TYPE_COUNT for none. Automatic means F16 unless the key weight is F32.
ggml_type resolve_cast(int32_t kv_cast_type, const ggml_tensor* key_weight, bool chunked) {
  int32_t t = kv_cast_type;
  if (t == kKvCastAuto) t = key_weight != nullptr && key_weight->type != GGML_TYPE_F32 ? 1 : 0;
  if (t == 0) return GGML_TYPE_COUNT;
  if (t == 1) return GGML_TYPE_F16;
  if (chunked || t < 0 || t >= GGML_TYPE_COUNT) return GGML_TYPE_COUNT;
  return static_cast<ggml_type>(t);
}

// [D, T, N] -> [d_k, T, H, N]
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* t, int64_t d_k, int64_t H) {
  return ggml_permute(ctx, ggml_reshape_4d(ctx, t, d_k, H, t->ne[1], t->ne[2]), 0, 2, 1, 3);
}

// q + bias per head: q4 [d_k, H, T, N] -> [d_k, T, H, N].
ggml_tensor* with_bias(ggml_context* ctx, ggml_tensor* q4, ggml_tensor* bias, int64_t d_k, int64_t H) {
  return ggml_permute(ctx, ggml_add(ctx, q4, ggml_reshape_4d(ctx, bias, d_k, H, 1, 1)), 0, 2, 1, 3);
}

// The relative shift of bd [P, T_q, h, N] (contiguous): query row i takes
// T_kv columns from column T_q - 1 - i, so column j scores position i - j.
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* bd, int64_t T_kv) {
  const int64_t T_q = bd->ne[1];
  const size_t e = ggml_element_size(bd);
  return ggml_cont(ctx, ggml_view_4d(ctx, bd, T_kv, T_q, bd->ne[2], bd->ne[3], bd->nb[1] - e, bd->nb[2], bd->nb[3],
                                     static_cast<size_t>(T_q - 1) * e));
}

// Band limit: bd [L + R + 1, T_q, H, N] widened to T_q + T_kv - 1 columns,
// minus infinity outside the band.
ggml_tensor* band_widen(ggml_context* ctx, ggml_tensor* bd, int64_t T_kv, int L, int R) {
  const int64_t T_q = bd->ne[1];
  int64_t left = T_q - L - 1, right = T_kv - R - 1;
  int64_t first = 0, width = bd->ne[0];
  if (left < 0) {
    first = -left;
    width -= first;
    left = 0;
  }
  if (right < 0) {
    width += right;
    right = 0;
  }
  if (first != 0 || width != bd->ne[0])
    bd = ggml_cont(ctx, ggml_view_4d(ctx, bd, width, T_q, bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3],
                                     static_cast<size_t>(first) * bd->nb[0]));
  const int l = static_cast<int>(left), r = static_cast<int>(right);
  // log(1) = 0 inside the band, log(0) = -inf in the padding.
  ggml_tensor* one_head = ggml_cont(ctx, ggml_view_4d(ctx, bd, width, T_q, 1, 1, bd->nb[1], bd->nb[2], bd->nb[3], 0));
  ggml_tensor* band = ggml_log(ctx, ggml_pad_ext(ctx, ggml_fill(ctx, one_head, 1.0f), l, r, 0, 0, 0, 0, 0, 0));
  return ggml_add(ctx, ggml_pad_ext(ctx, bd, l, r, 0, 0, 0, 0, 0, 0), band);
}

// Scores and weighted values: q_u [d_k, T_q, H, N], bd [T_kv, T_q, H, N]
// with its masks, k and v [d_k, T_kv, H, N]; result [d_k * H, T_q, N].
// `witness` is a weight of the block: on the processor the fused form and
// the products take its blocked kernel.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q_u, ggml_tensor* bd, ggml_tensor* k, ggml_tensor* v, float scale,
                    bool fused, ggml_type cast, const ggml_tensor* witness) {
  const int64_t d_k = q_u->ne[0], T_q = q_u->ne[1], H = q_u->ne[2], N = q_u->ne[3];
  ggml_tensor* out = nullptr;
  if (fused && processor_attention_applies(witness, T_q) && processor_attention_fits(q_u, k, v, bd)) {
    // The blocked attention reads the keys and values through their views
    // and the scores in F32, so nothing is copied or rounded to F16 first.
    ggml_tensor* mask = ggml_scale(ctx, bd, scale);
    return ggml_reshape_3d(ctx, processor_attention(ctx, q_u, k, v, mask, scale), d_k * H, T_q, N);
  }
  if (fused) {
    ggml_tensor* mask = ggml_cast(ctx, ggml_scale(ctx, bd, scale), GGML_TYPE_F16);
    ggml_tensor* kk = cast != GGML_TYPE_COUNT && k->type != cast ? ggml_cast(ctx, k, cast) : ggml_cont(ctx, k);
    ggml_tensor* vv = cast != GGML_TYPE_COUNT && v->type != cast ? ggml_cast(ctx, v, cast) : ggml_cont(ctx, v);
    out = accumulate_f32(ggml_flash_attn_ext(ctx, q_u, kk, vv, mask, scale, 0.0f, 0.0f));  // [d_k, H, T_q, N]
  } else {
    ggml_tensor* kc = ggml_cont(ctx, k);
    ggml_tensor* ac = activation_mul_mat(ctx, kc, q_u, witness);  // [T_kv, T_q, H, N]
    if (kc->type == GGML_TYPE_F16 && ac->op == GGML_OP_MUL_MAT) accumulate_f32(ac);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_add(ctx, ac, bd), nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_kv, d_k, H, N]
    ggml_tensor* o = activation_mul_mat(ctx, vt, probs, witness);         // [d_k, T_q, H, N]
    if (vt->type == GGML_TYPE_F16 && o->op == GGML_OP_MUL_MAT) accumulate_f32(o);
    out = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
  }
  return ggml_reshape_3d(ctx, out, d_k * H, T_q, N);
}

ggml_tensor* projected_positions(ggml_context* ctx, ggml_tensor* pos_emb, const ConformerBlockWeights& w,
                                 const ConformerBlockParams& p) {
  if (p.pos_proj != nullptr) return p.pos_proj;
  if (pos_emb == nullptr || w.attn_linear_pos_weight == nullptr) return nullptr;
  return graph::linear(ctx, pos_emb, w.attn_linear_pos_weight, nullptr);
}

// The output projection of the attention, plus the residual when given.
ggml_tensor* out_projection(ggml_context* ctx, ggml_tensor* out, const ConformerBlockWeights& w,
                            ggml_tensor* residual) {
  if (residual != nullptr)
    return graph::linear_residual(ctx, out, w.attn_linear_out_weight, w.attn_linear_out_bias, residual);
  return graph::linear(ctx, out, w.attn_linear_out_weight, w.attn_linear_out_bias);
}

ggml_tensor* chunked_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe, const ConformerBlockWeights& w,
                          const ConformerBlockParams& p, bool separate, ggml_tensor* residual) {
  const int64_t D = p.d_model, H = p.n_head, d_k = D / H;
  const int64_t T = x->ne[1], B = x->ne[2], c = p.chunk_size, W = p.window;
  const int64_t n = (T + c - 1) / c;
  const int64_t P = pe != nullptr ? pe->ne[1] : 0;
  const ggml_tensor* m = p.att_mask;
  if (separate || W < 1 || n < 1 || p.chunk_pad < 0 || P != c + W - 1 || m == nullptr || m->ne[0] != W ||
      m->ne[1] != c || m->ne[3] != n * B) {
    std::fprintf(stderr,
                 "conformer rel_pos_mhsa: invalid windowed attention geometry (T=%lld B=%lld C=%lld W=%lld N=%lld "
                 "pos=%lld)\n",
                 static_cast<long long>(T), static_cast<long long>(B), static_cast<long long>(c),
                 static_cast<long long>(W), static_cast<long long>(n), static_cast<long long>(P));
    return nullptr;
  }
  const int64_t padded = n * c;
  const bool fused = p.use_flash;
  const ggml_type cast = resolve_cast(p.kv_cast_type, w.attn_linear_k_weight, true);
  const ggml_type window_type = fused && cast == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;

  auto pad_time = [&](ggml_tensor* t) {
    return padded > T ? ggml_pad_ext(ctx, t, 0, 0, 0, static_cast<int>(padded - T), 0, 0, 0, 0) : t;
  };
  // Queries in chunks: [d_k, H, c, n * B].
  ggml_tensor* q = ggml_reshape_4d(ctx, pad_time(graph::linear(ctx, x, w.attn_linear_q_weight, w.attn_linear_q_bias)),
                                   d_k, H, c, n * B);
  ggml_tensor* q_u = with_bias(ctx, q, w.attn_pos_bias_u, d_k, H);
  ggml_tensor* q_v = with_bias(ctx, q, w.attn_pos_bias_v, d_k, H);

  // Keys and values of chunk j: W frames from j * c - chunk_pad, zeros
  // outside, as a 1-D im2col of width W and stride c.
  ggml_tensor* shape = ggml_new_tensor_2d(ctx, window_type, W, D);
  auto windows = [&](ggml_tensor* weight, ggml_tensor* bias) -> ggml_tensor* {
    ggml_tensor* t = pad_time(graph::linear(ctx, x, weight, bias));  // [D, n c, B]
    ggml_tensor* tcb = ggml_cont(ctx, ggml_transpose(ctx, t));           // [n c, D, B]
    ggml_tensor* cols = ggml_im2col(ctx, shape, tcb, static_cast<int>(c), 0, p.chunk_pad, 0, 1, 0, false, window_type);
    if (cols->ne[1] < n) return nullptr;
    cols = ggml_view_3d(ctx, cols, cols->ne[0], n, B, cols->nb[1], cols->nb[2], 0);  // [W * D, n, B]
    ggml_tensor* wd = ggml_reshape_4d(ctx, ggml_cont(ctx, cols), W, D, n, B);
    ggml_tensor* dw = ggml_cont(ctx, ggml_permute(ctx, wd, 1, 0, 2, 3));  // [D, W, n, B]
    return ggml_permute(ctx, ggml_reshape_4d(ctx, dw, d_k, H, W, n * B), 0, 2, 1, 3);  // [d_k, W, H, n B]
  };
  // Windows the im2col yields over the padded frames (none when the
  // window is wider than they are).
  const int64_t span = padded + 2 * int64_t{p.chunk_pad};
  const int64_t n_windows = span >= W ? (span - W) / c + 1 : 0;
  ggml_tensor* k = n_windows >= n ? windows(w.attn_linear_k_weight, w.attn_linear_k_bias) : nullptr;
  ggml_tensor* v = n_windows >= n ? windows(w.attn_linear_v_weight, w.attn_linear_v_bias) : nullptr;
  if (k == nullptr || v == nullptr) {
    std::fprintf(stderr, "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
    return nullptr;
  }
  ggml_tensor* pp = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, pe, d_k, H, P), 0, 2, 1, 3));  // [d_k, P, H]
  ggml_tensor* bd = rel_shift(ctx, activation_mul_mat(ctx, pp, q_v, w.attn_linear_q_weight), W);  // [W, c, H, n B]
  bd = ggml_add(ctx, bd, p.att_mask);
  if (p.extra_mask != nullptr) bd = ggml_add(ctx, bd, p.extra_mask);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d_k));
  ggml_tensor* out = attend(ctx, q_u, bd, k, v, scale, fused, cast, w.attn_linear_q_weight);  // [D, c, n B]
  out = ggml_reshape_3d(ctx, out, D, padded, B);
  if (padded > T) out = ggml_cont(ctx, ggml_view_3d(ctx, out, D, T, B, out->nb[1], out->nb[2], 0));
  return out_projection(ctx, out, w, residual);
}

}  // namespace

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerBlockWeights& w,
                          const ConformerBlockParams& p, ggml_tensor* q_in, ggml_tensor* k, ggml_tensor* v,
                          ggml_tensor* residual) {
  if (p.n_head <= 0 || p.d_model <= 0 || p.d_model % p.n_head != 0 || x == nullptr || x->ne[0] != p.d_model ||
      (k == nullptr) != (v == nullptr)) {
    transcribe_log(kLogError, "conformer rel_pos_mhsa: bad geometry (d_model=%d heads=%d)", p.d_model, p.n_head);
    return nullptr;
  }
  const bool separate = q_in != nullptr || k != nullptr;
  ggml_tensor* pe = projected_positions(ctx, pos_emb, w, p);
  if (p.chunk_size > 0) return chunked_mhsa(ctx, x, pe, w, p, separate, residual);

  const int64_t D = p.d_model, H = p.n_head, d_k = D / H;
  ggml_tensor* xq = q_in != nullptr ? q_in : x;
  const int64_t T_q = xq->ne[1], B = xq->ne[2];
  if (k == nullptr) {
    k = graph::linear(ctx, x, w.attn_linear_k_weight, w.attn_linear_k_bias);
    v = graph::linear(ctx, x, w.attn_linear_v_weight, w.attn_linear_v_bias);
  }
  const int64_t T_kv = k->ne[1];
  const int64_t P = pe != nullptr ? pe->ne[1] : 0;
  const bool band = p.att_left >= 0 && p.att_right >= 0 && p.mask_mode != 1;
  if (band ? P != int64_t{p.att_left} + p.att_right + 1 : P != T_q + T_kv - 1) {
    if (band)
      transcribe_log(kLogError, "conformer rel_pos_mhsa: band pos_emb length %lld != L + R + 1 = %lld",
                     static_cast<long long>(P), static_cast<long long>(p.att_left + p.att_right + 1));
    else
      std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                   static_cast<long long>(P), static_cast<long long>(T_q + T_kv - 1));
    return nullptr;
  }
  if (k->ne[2] != B || v->ne[1] != T_kv) {
    transcribe_log(kLogError, "conformer rel_pos_mhsa: keys and values do not match the queries");
    return nullptr;
  }

  ggml_tensor* q = ggml_reshape_4d(ctx, graph::linear(ctx, xq, w.attn_linear_q_weight, w.attn_linear_q_bias), d_k, H,
                                   T_q, B);
  ggml_tensor* q_u = with_bias(ctx, q, w.attn_pos_bias_u, d_k, H);
  ggml_tensor* q_v = with_bias(ctx, q, w.attn_pos_bias_v, d_k, H);
  ggml_tensor* pp = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, pe, d_k, H, P), 0, 2, 1, 3));  // [d_k, P, H]

  const bool masked = band || p.mask_mode == 1 || p.extra_mask != nullptr;
  ggml_tensor* bd = nullptr;  // [T_kv, T_q, H, B]
  if (!masked) {
    // Head by head, concatenated along the head dimension.
    for (int64_t h = 0; h < H; ++h) {
      ggml_tensor* ph = ggml_view_3d(ctx, pp, d_k, P, 1, pp->nb[1], pp->nb[2], static_cast<size_t>(h) * pp->nb[2]);
      ggml_tensor* qh = ggml_view_4d(ctx, q_v, d_k, T_q, 1, B, q_v->nb[1], q_v->nb[2], q_v->nb[3],
                                     static_cast<size_t>(h) * q_v->nb[2]);
      ggml_tensor* part = rel_shift(ctx, activation_mul_mat(ctx, ph, qh, w.attn_linear_q_weight), T_kv);
      bd = bd == nullptr ? part : ggml_concat(ctx, bd, part, 2);
    }
  } else {
    bd = activation_mul_mat(ctx, pp, q_v, w.attn_linear_q_weight);  // [P, T_q, H, B]
    if (band) bd = band_widen(ctx, bd, T_kv, p.att_left, p.att_right);
    bd = rel_shift(ctx, bd, T_kv);
    if (p.mask_mode == 1 && p.att_mask != nullptr) bd = ggml_add(ctx, bd, p.att_mask);
    if (p.extra_mask != nullptr) bd = ggml_add(ctx, bd, p.extra_mask);
  }
  const bool fused = p.use_flash && !separate;
  const ggml_type cast = resolve_cast(p.kv_cast_type, w.attn_linear_k_weight, false);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d_k));
  ggml_tensor* out = attend(ctx, q_u, bd, split_heads(ctx, k, d_k, H), split_heads(ctx, v, d_k, H), scale, fused, cast,
                            w.attn_linear_q_weight);
  return out_projection(ctx, out, w, residual);
}

}  // namespace transcribe
