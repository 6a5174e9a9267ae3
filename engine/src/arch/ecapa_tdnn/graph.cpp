// The identifier's graph: the first convolution as one product over the
// host-unfolded input, three SE-Res2Net blocks whose dilated convolutions
// are per-tap products over reflect-padded gathered frames, the feature
// aggregation, attentive statistics pooling, the embedding and the
// classifier. Activations are [channels, T].
#include "ecapa_tdnn.hpp"

#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdio>

namespace transcribe::ecapa_tdnn {
namespace {

// relu(v) · scale + shift, per channel.
ggml_tensor* batch_norm_relu(ggml_context* ctx, const AffineWeights& p, ggml_tensor* v) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_relu(ctx, v), p.scale), p.shift);
}

// The mean over frames of x [channels, T], as [channels, 1].
ggml_tensor* frame_mean(ggml_context* ctx, ggml_tensor* x) {
  ggml_tensor* m = ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)));  // [1, channels]
  return ggml_reshape_2d(ctx, m, x->ne[0], 1);
}

// Every tap is the result of an operation (never a view), so marking it
// as an output keeps its data after the computation.
ggml_tensor* tap(ggml_tensor* t, const char* name, bool keep) {
  name_tensor(t, name);
  if (keep) ggml_set_output(t);
  return t;
}

}  // namespace

int64_t branch_taps(const LangIdHParams& hp) noexcept {
  int64_t taps = 0;
  for (int s = 1; s <= 3; ++s) taps += int64_t{kRes2Scale - 1} * std::max(hp.kernel_sizes[s], 0);
  return taps;
}

GraphBudget encoder_budget(const LangIdHParams& hp) noexcept {
  return graph_budget(kGraphNodes, branch_taps(hp), kNodesPerTap, 512, kComputeCtxBytes);
}

ggml_tensor* tdnn_unit(ggml_context* ctx, const AffineWeights& p, ggml_tensor* x) {
  return batch_norm_relu(ctx, p, graph::linear(ctx, x, p.weight, p.bias));
}

ggml_tensor* res2net(ggml_context* ctx, ggml_cgraph* graph, const LangIdBlockWeights& b, const LangIdHParams& hp,
                     int block, ggml_tensor* a, ggml_tensor* reflect_idx, ggml_tensor* chunk_ids) {
  const int64_t w = hp.branch_width();
  const int64_t T = a->ne[1];
  const int64_t kernel = hp.kernel_sizes[block];
  const int64_t d = hp.dilations[block];
  // One row of w·T values per chunk, chunk-major, so that a branch's output
  // is written back as one row.
  ggml_tensor* chunks = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, a, w, kRes2Scale, T), 0, 2, 1, 3));
  chunks = ggml_reshape_2d(ctx, chunks, w * T, kRes2Scale);
  ggml_tensor* previous = nullptr;
  for (int k = 1; k < kRes2Scale; ++k) {
    const AffineWeights& p = b.res2[k - 1];
    ggml_tensor* z = ggml_view_2d(ctx, a, w, T, a->nb[1], static_cast<size_t>(k * w) * a->nb[0]);
    z = previous != nullptr ? ggml_add(ctx, z, previous) : ggml_cont(ctx, z);
    ggml_tensor* padded = ggml_get_rows(ctx, z, reflect_idx);  // [w, T + 2p]
    ggml_tensor* sum = nullptr;
    for (int64_t j = 0; j < kernel; ++j) {
      ggml_tensor* frames = ggml_view_2d(ctx, padded, w, T, padded->nb[1], static_cast<size_t>(j * d) * padded->nb[1]);
      ggml_tensor* wj = ggml_view_2d(ctx, p.weight, w, w, p.weight->nb[1], static_cast<size_t>(j) * p.weight->nb[2]);
      ggml_tensor* y = graph::linear(ctx, frames, wj, nullptr);
      sum = sum != nullptr ? ggml_add(ctx, sum, y) : y;
    }
    ggml_tensor* y = batch_norm_relu(ctx, p, ggml_add(ctx, sum, p.bias));  // [w, T]
    chunks = ggml_set_rows(ctx, chunks, ggml_reshape_2d(ctx, y, w * T, 1), ggml_view_1d(ctx, chunk_ids, 1, k * sizeof(int32_t)));
    ggml_build_forward_expand(graph, chunks);
    previous = y;
  }
  ggml_tensor* out = ggml_reshape_3d(ctx, chunks, w, T, kRes2Scale);
  // Back to [C, T]: chunk k holds channels k·w .. k·w + w − 1.
  return ggml_cont_2d(ctx, ggml_permute(ctx, out, 0, 2, 1, 3), w * kRes2Scale, T);
}

ggml_tensor* build_pooling(ggml_context* ctx, const Model& model, ggml_tensor* out1, ggml_tensor* out2,
                           ggml_tensor* out3, bool keep_taps, LangIdGraph& g) {
  const LangIdWeights& w = model.weights;
  const LangIdHParams& hp = model.hparams;
  ggml_cgraph* graph = g.graph;
  // The aggregation: one point-wise convolution over the stacked block
  // outputs, its weight stored in three parts.
  ggml_tensor* p3 = graph::linear(ctx, out3, w.mfa_w[2], nullptr);
  ggml_build_forward_expand(graph, p3);
  ggml_tensor* p1 = graph::linear(ctx, out1, w.mfa_w[0], nullptr);
  ggml_build_forward_expand(graph, p1);
  ggml_tensor* p2 = graph::linear(ctx, out2, w.mfa_w[1], nullptr);
  ggml_build_forward_expand(graph, p2);
  ggml_tensor* sum = ggml_add(ctx, ggml_add(ctx, ggml_add(ctx, p3, p1), p2), w.mfa_bias);
  AffineWeights mfa_bn{nullptr, nullptr, w.mfa_scale, w.mfa_shift};
  ggml_tensor* gm = g.mfa_out = tap(batch_norm_relu(ctx, mfa_bn, sum), "enc.mfa.out", keep_taps);  // [Cm, T]

  // Attentive statistics, every deviation taken around the plain mean.
  const float eps = hp.asp_eps;
  const int64_t Cm = gm->ne[0];
  ggml_tensor* gt = ggml_cont(ctx, ggml_transpose(ctx, gm));     // [T, Cm]
  ggml_tensor* mu_row = ggml_mean(ctx, gt);                      // [1, Cm]
  ggml_tensor* dev = ggml_sub(ctx, gt, mu_row);                  // [T, Cm]
  ggml_tensor* var = ggml_mean(ctx, ggml_sqr(ctx, dev));          // [1, Cm]
  ggml_tensor* sigma_row = ggml_sqrt(ctx, ggml_clamp(ctx, var, eps, FLT_MAX));
  ggml_tensor* mu = ggml_reshape_2d(ctx, mu_row, Cm, 1);
  ggml_tensor* sigma = ggml_reshape_2d(ctx, sigma_row, Cm, 1);
  ggml_tensor* e = ggml_add(ctx,
                            ggml_add(ctx, graph::linear(ctx, mu, w.asp_mean_weight, nullptr),
                                     graph::linear(ctx, sigma, w.asp_std_weight, nullptr)),
                            w.asp_bias);  // [A, 1]
  AffineWeights asp_bn{nullptr, nullptr, w.asp_scale, w.asp_shift};
  ggml_tensor* h = ggml_tanh(
      ctx, batch_norm_relu(ctx, asp_bn, ggml_add(ctx, graph::linear(ctx, gm, w.asp_x_weight, nullptr), e)));
  // The attention bias is constant over time and cancels in the soft-max;
  // only the dump shows it.
  ggml_tensor* logits = graph::linear(ctx, h, w.attn_weight, nullptr);  // [Cm, T]
  if (keep_taps) g.attn_logits = tap(ggml_add(ctx, logits, w.attn_bias), "enc.asp.attn_logits", true);
  ggml_tensor* alpha = ggml_soft_max(ctx, ggml_cont(ctx, ggml_transpose(ctx, logits)));  // [T, Cm]
  ggml_tensor* n1 = ggml_sum_rows(ctx, ggml_mul(ctx, alpha, dev));                      // [1, Cm]
  ggml_tensor* n2 = ggml_sum_rows(ctx, ggml_mul(ctx, alpha, ggml_sqr(ctx, dev)));
  ggml_tensor* mean = ggml_add(ctx, mu_row, n1);
  ggml_tensor* std = ggml_sqrt(ctx, ggml_clamp(ctx, ggml_sub(ctx, n2, ggml_sqr(ctx, n1)), eps, FLT_MAX));
  ggml_tensor* pooled = ggml_concat(ctx, ggml_reshape_1d(ctx, mean, Cm), ggml_reshape_1d(ctx, std, Cm), 0);
  return g.asp_out = tap(pooled, "enc.asp.out", keep_taps);  // [2 Cm]
}

transcribe_status build_encoder(ggml_context* ctx, const Model& model, int64_t T, bool keep_taps, LangIdGraph& g) {
  const LangIdHParams& hp = model.hparams;
  const LangIdWeights& w = model.weights;
  g = LangIdGraph{};
  g.graph = new_budget_graph(ctx, encoder_budget(hp), nullptr);
  if (g.graph == nullptr) {
    transcribe_log(kLogError, "%s run: compute context allocation failed", kFamily);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  g.im2col_in = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.im2col_width(), T), "fe.mel.im2col");
  ggml_set_input(g.im2col_in);
  char name[32];
  for (int s = 1; s <= 3; ++s) {
    std::snprintf(name, sizeof name, "reflect.idx.%d", s - 1);
    g.reflect_idx[s - 1] = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T + 2 * hp.padding(s)), name);
    ggml_set_input(g.reflect_idx[s - 1]);
  }
  g.chunk_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kRes2Scale), "res2.chunk_ids");
  ggml_set_input(g.chunk_ids);

  const AffineWeights stage0{w.conv0_im2col, w.conv0_bias, w.conv0_scale, w.conv0_shift};
  ggml_tensor* x = g.blk0_out = tap(tdnn_unit(ctx, stage0, g.im2col_in), "enc.blk.0.out", keep_taps);
  for (int n = 1; n <= 3; ++n) {
    const LangIdBlockWeights& b = w.blocks[n - 1];
    ggml_tensor* a = tdnn_unit(ctx, b.tdnn1, x);
    if (n == 1) g.blk1_tdnn1 = tap(a, "enc.blk.1.tdnn1.out", keep_taps);
    ggml_tensor* r = res2net(ctx, g.graph, b, hp, n, a, g.reflect_idx[n - 1], g.chunk_ids);
    if (n == 1) g.blk1_res2 = tap(r, "enc.blk.1.res2.out", keep_taps);
    ggml_tensor* t = tdnn_unit(ctx, b.tdnn2, r);
    ggml_tensor* s = ggml_relu(ctx, graph::linear(ctx, frame_mean(ctx, t), b.se_c1_weight, b.se_c1_bias));
    s = ggml_sigmoid(ctx, graph::linear(ctx, s, b.se_c2_weight, b.se_c2_bias));  // [C, 1]
    t = ggml_mul(ctx, t, s);
    if (n == 1) g.blk1_se = tap(t, "enc.blk.1.se.out", keep_taps);
    std::snprintf(name, sizeof name, "enc.blk.%d.out", n);
    x = g.blk_out[n - 1] = tap(ggml_add(ctx, t, x), name, keep_taps);
  }
  ggml_tensor* pooled = build_pooling(ctx, model, g.blk_out[0], g.blk_out[1], g.blk_out[2], keep_taps, g);
  const float slope = hp.classifier_leaky_slope;
  g.emb = tap(graph::linear(ctx, pooled, w.fc_weight, w.fc_bias), "enc.emb", keep_taps);
  ggml_tensor* h = ggml_leaky_relu(ctx, g.emb, slope, false);
  h = ggml_leaky_relu(ctx, graph::linear(ctx, h, w.l1_weight, w.l1_bias), slope, false);
  g.cls_hidden = tap(h, "cls.hidden", keep_taps);
  g.logits = name_tensor(graph::linear(ctx, h, w.out_weight, w.out_bias), "cls.logits_raw");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  if (keep_taps) {
    for (ggml_tensor* t : {g.blk0_out, g.blk1_tdnn1, g.blk1_res2, g.blk1_se, g.blk_out[0], g.blk_out[1], g.blk_out[2],
                           g.mfa_out, g.attn_logits, g.asp_out, g.emb, g.cls_hidden})
      ggml_build_forward_expand(g.graph, t);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::ecapa_tdnn
