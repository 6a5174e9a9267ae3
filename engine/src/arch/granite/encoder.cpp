// The Granite encoder and Q-former projector graphs.
#include "arch/granite/granite.hpp"

#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace transcribe::granite {
namespace {

// Per-layer figures read off graphs of one, two and three layers (a
// conformer layer with its capture: 93 nodes and 34 leaves; a Q-former
// layer: 69 and 26), with room to spare.
constexpr int64_t kEncoderNodesPerLayer = 128;
// Added to the node figure only for the scheduler size, giving 128 + 48 = 176 per conformer layer.
constexpr int64_t kEncoderLeavesPerLayer = 48;
constexpr int64_t kProjectorNodesPerLayer = 96;
constexpr int64_t kProjectorLeavesPerLayer = 40;
// Allowance for the parts outside the layers, such as the input projection, the mid-stack feedback
// and the closing concatenation.
constexpr int64_t kFixedNodes = 256;

}  // namespace

int64_t encoder_graph_nodes(int64_t layers) noexcept {
  return graph_node_budget(kEncoderGraphNodes, layers, kEncoderNodesPerLayer, kFixedNodes);
}

// Counts leaves along with nodes, since the scheduler tracks both, and doubles the fixed part for
// the same reason.
int64_t encoder_sched_size(int64_t layers) noexcept {
  return graph_node_budget(kEncoderGraphNodes, layers, kEncoderNodesPerLayer + kEncoderLeavesPerLayer,
                           2 * kFixedNodes);
}

int64_t projector_graph_nodes(int64_t layers) noexcept {
  return graph_node_budget(kProjectorGraphNodes, layers, kProjectorNodesPerLayer, kFixedNodes);
}

GraphBudget encoder_budget(int64_t layers, size_t floor_bytes) noexcept {
  return fixed_graph_budget(encoder_graph_nodes(layers), floor_bytes);
}

GraphBudget projector_budget(int64_t layers, size_t floor_bytes) noexcept {
  return fixed_graph_budget(projector_graph_nodes(layers), floor_bytes);
}

int64_t projector_sched_size(int64_t layers) noexcept {
  return graph_node_budget(kProjectorGraphNodes, layers, kProjectorNodesPerLayer + kProjectorLeavesPerLayer,
                           2 * kFixedNodes);
}

// Builds the encoder for one utterance: project the stacked mel frames, run the conformer layers
// with a CTC feedback halfway, then join the captured layers with the last one by channel. `graph`
// is set only after the layers succeed, so callers must test it.
GraniteEncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteEncoderWeights& w, const GraniteHparams& hp,
                                        int32_t T) {
  GraniteEncoderGraph g;
  const int32_t c = hp.enc_context_size;
  if (ctx == nullptr || T <= 0 || c <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite encoder: bad geometry (T=%d, context_size=%d)", T, c);
    return g;
  }
  // Rounds up, so a partial block counts. T = 450 with c = 200 gives 3 blocks, 50 frames in the
  // last one and 600 padded frames; T = 400 gives 2 blocks and a last block of 200, never 0.
  const int32_t nb = (T + c - 1) / c;
  g.n_blocks = nb;
  g.last_block = T - c * (nb - 1);
  const int64_t D = hp.enc_hidden;
  const int64_t padded = static_cast<int64_t>(nb) * c;

  g.mel_in = graph::graph_input(ctx, GGML_TYPE_F32, {hp.enc_input_dim, T, 1}, "enc.mel_in");
  // Within a block the distance between query and key runs from c - 1 down to -(c - 1), hence 2c -
  // 1 entries: 399 for c = 200.
  g.pos_rows = graph::graph_input(ctx, GGML_TYPE_I32, {2 * c - 1, 1, 1}, "enc.pos_rows");
  g.last_block_mask = graph::graph_input(ctx, GGML_TYPE_F32, {c, c, nb}, "enc.last_block_mask");
  // Created only when the last block is short; otherwise zero_pad stays null and the caller has
  // nothing to fill. T = 450 with c = 200 needs 150 frames.
  if (padded > T) g.zero_pad = graph::graph_input(ctx, GGML_TYPE_F32, {D, padded - T, 1}, "enc.zero_pad");
  ggml_tensor* mask = g.last_block_mask;
  ggml_tensor* zero_pad = g.zero_pad;

  ggml_tensor* h = graph::linear(ctx, g.mel_in, w.input_linear_w, w.input_linear_b);
  g.input_linear_out = name_tensor(h, "enc.input_linear.out");

  ConformerGeometry geo;
  geo.n_heads = hp.enc_n_heads;
  geo.head_dim = hp.enc_head_dim;
  geo.context = c;
  geo.n_blocks = nb;
  geo.T = T;
  geo.kernel = hp.enc_conv_kernel_size;
  geo.inner = hp.enc_hidden * hp.enc_conv_expansion;
  geo.eps = 1e-5f;

  const int32_t n_layers = static_cast<int32_t>(w.layers.size());
  const int32_t mid = n_layers / 2;
  std::vector<int32_t> wanted = hp.cat_hidden_layers;
  // The binary search below needs sorted values, and removing duplicates keeps the list tidy.
  // Captures follow layer order, whatever order the hyperparameters list them in.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<ggml_tensor*> captured;
  char name[64];
  for (int32_t l = 0; l < n_layers; ++l) {
    h = conformer_layer(ctx, h, w.layers[static_cast<size_t>(l)], geo, zero_pad, mask, g.pos_rows);
    if (h == nullptr) return g;
    // The wanted numbers count from 1, so 3 captures the layer at index 2. The capture comes
    // before the feedback below, so a capture at the middle layer lacks the CTC contribution.
    if (std::binary_search(wanted.begin(), wanted.end(), l + 1)) captured.push_back(h);
    // With 16 layers mid is 8 and the feedback follows index 7. A single layer gives mid = 0,
    // which never matches, so the feedback is skipped.
    if (l + 1 == mid) {
      // Mid-stack CTC head: its distribution is projected back and added.
      ggml_tensor* z = graph::linear(ctx, h, w.ctc_proj_w, w.ctc_proj_b);
      ggml_tensor* p = ggml_soft_max(ctx, z);
      h = ggml_add(ctx, h, graph::linear(ctx, p, w.ctc_bypass_w, w.ctc_bypass_b));
    }
    // Taps are taken after the feedback. With two layers it follows layer 0, so block0_out
    // includes it; block_mid_out is the first layer that runs on the corrected input.
    if (l == 0) g.block0_out = h;
    if (l == mid) g.block_mid_out = h;
    if (l == n_layers - 1) g.block_last_out = h;
  }
  // One tensor can carry one name: the first tap that reaches it keeps it.
  auto tap = [&](ggml_tensor* t, int32_t layer) {
    if (t == nullptr || t->name[0] != '\0') return;
    std::snprintf(name, sizeof name, "enc.block.%d.out", layer);
    ggml_set_name(t, name);
  };
  tap(g.block0_out, 0);
  tap(g.block_mid_out, mid);
  tap(g.block_last_out, n_layers - 1);

  ggml_tensor* out = nullptr;
  // Joins along the channels, so the frame count is unchanged: one capture plus the last layer
  // gives 2 * D channels. The captured layers come first and the final output last.
  for (ggml_tensor* t : captured) out = out == nullptr ? t : ggml_concat(ctx, out, t, 0);
  out = out == nullptr ? h : ggml_concat(ctx, out, h, 0);
  // Without captures the output is the last layer itself, which already carries a tap name. The
  // copy lets "enc.out" be named without renaming the tap.
  if (out == h && h->name[0] != '\0') out = ggml_cont(ctx, h);
  g.out = name_tensor(out, "enc.out");
  ggml_set_output(g.out);

  g.graph = new_budget_graph(ctx, encoder_budget(n_layers), "granite encoder: ggml_new_graph_custom failed");
  if (g.graph == nullptr) return g;
  ggml_build_forward_expand(g.graph, g.out);
  for (ggml_tensor* t : {g.input_linear_out, g.block0_out, g.block_mid_out, g.block_last_out})
    if (t != nullptr) ggml_build_forward_expand(g.graph, t);
  return g;
}

// Multi-head attention over projected inputs, shared by the self and cross steps, so Lq and Lk may
// differ. The third extent N keeps windows apart: a query sees only keys of its own window. The
// input width must equal n_heads * head_dim for the reshape to hold.
ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                               int32_t head_dim) {
  const int64_t nh = n_heads, hd = head_dim, Lq = q->ne[1], Lk = k->ne[1], N = q->ne[2];
  // [nh*hd, L, N] -> [hd, L, nh, N]
  auto split = [&](ggml_tensor* t, int64_t L) {
    // ggml reshapes need contiguous data, hence the inner copy; the outer one makes the permuted
    // result contiguous.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, t), hd, nh, L, N), 0, 2, 1, 3));
  };
  ggml_tensor* q4 = split(q, Lq);
  ggml_tensor* k4 = split(k, Lk);
  // Values are laid out with the key index first, unlike q and k, so that the product with the
  // probabilities sums over the keys directly.
  ggml_tensor* v4 = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, v), hd, nh, Lk, N), 1, 2, 0, 3));
  // v4: [Lk, hd, nh, N]
  ggml_tensor* scores = ggml_mul_mat(ctx, k4, q4);  // [Lk, Lq, nh, N]
  // Normalises over the keys, with scores scaled by 1 / sqrt(hd): 0.125 for 64. There is no mask,
  // so the padded frames of the last window take part as well.
  ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
  ggml_tensor* o = ggml_mul_mat(ctx, v4, probs);  // [hd, Lq, nh, N]
  // Puts the heads next to their channels again, so the reshape can merge them into one width.
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));  // [hd, nh, Lq, N]
  return ggml_reshape_3d(ctx, o, nh * hd, Lq, N);
}

// Norms come after each residual sum, not before the sublayer. The queries attend to each other,
// then to the encoder frames of their window, then pass the feed-forward part.
ggml_tensor* qformer_layer(ggml_context* ctx, ggml_tensor* x, ggml_tensor* windows, const QFormerLayer& L,
                           int32_t n_heads, int32_t head_dim, float eps) {
  ggml_tensor* a = qformer_attention(ctx, graph::linear(ctx, x, L.self_q_w, L.self_q_b),
                                     graph::linear(ctx, x, L.self_k_w, L.self_k_b),
                                     graph::linear(ctx, x, L.self_v_w, L.self_v_b), n_heads, head_dim);
  ggml_tensor* x1 = layer_norm(ctx, ggml_add(ctx, x, graph::linear(ctx, a, L.self_out_w, L.self_out_b)), L.norm_self_w,
                                L.norm_self_b, eps);
  // Queries come from x1, keys and values from the windows. Both must have the same window count,
  // while their widths may differ because the projections bring them to one size.
  ggml_tensor* b = qformer_attention(ctx, graph::linear(ctx, x1, L.cross_q_w, L.cross_q_b),
                                     graph::linear(ctx, windows, L.cross_k_w, L.cross_k_b),
                                     graph::linear(ctx, windows, L.cross_v_w, L.cross_v_b), n_heads, head_dim);
  ggml_tensor* x2 = layer_norm(ctx, ggml_add(ctx, x1, graph::linear(ctx, b, L.cross_out_w, L.cross_out_b)),
                                L.norm_cross_w,
                                L.norm_cross_b, eps);
  ggml_tensor* f = graph::linear(ctx, ggml_gelu_erf(ctx, graph::linear(ctx, x2, L.ffn_up_w, L.ffn_up_b)), L.ffn_down_w,
                                 L.ffn_down_b);
  return layer_norm(ctx, ggml_add(ctx, x2, f), L.norm_ffn_w, L.norm_ffn_b, eps);
}

// Turns encoder frames into audio embeddings: cut them into windows, let a fixed set of learned
// queries read each window, then project the results. Each window yields q embeddings regardless
// of padding.
GraniteProjectorGraph build_projector_graph(ggml_context* ctx, const GraniteProjectorWeights& w,
                                            const GraniteHparams& hp, int32_t T_enc) {
  GraniteProjectorGraph g;
  const int32_t P = hp.prj_hidden, nh = hp.prj_n_heads;
  // P / nh becomes the head size, so it must be whole; testing nh first prevents a modulo by zero.
  if (nh <= 0 || P % nh != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", P, nh);
    return g;
  }
  const int32_t W = hp.window_size, q = hp.queries_per_window();
  // The stored query tensor has 3 rows, and ggml_repeat can only tile whole copies, so q must be a
  // multiple of 3.
  if (ctx == nullptr || T_enc <= 0 || W <= 0 || q <= 0 || q % 3 != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite projector: bad geometry (T_enc=%d, window=%d, queries=%d)", T_enc, W,
                   q);
    return g;
  }
  const int64_t E = hp.prj_encoder_hidden_size;
  // Rounds up to whole windows: T_enc = 451 with W = 15 gives 31 windows and 14 padding frames,
  // and with q = 3 there are 93 audio embeddings.
  g.n_windows = (T_enc + W - 1) / W;
  g.pad = g.n_windows * W - T_enc;
  g.n_audio = q * g.n_windows;
  g.enc_in = graph::graph_input(ctx, GGML_TYPE_F32, {E, T_enc, 1}, "proj.enc_in");
  ggml_tensor* x = g.enc_in;
  if (g.pad > 0) {
    g.enc_pad = graph::graph_input(ctx, GGML_TYPE_F32, {E, g.pad, 1}, "proj.enc_pad");
    x = ggml_concat(ctx, x, g.enc_pad, 1);
  }
  // Frames are stored in order, so this reshape alone cuts them into consecutive windows; it
  // relies on the padding above making the length an exact multiple of W.
  ggml_tensor* windows = ggml_reshape_3d(ctx, x, E, W, g.n_windows);

  ggml_tensor* query = w.query->type == GGML_TYPE_F32 ? w.query : ggml_cast(ctx, w.query, GGML_TYPE_F32);
  query = ggml_reshape_2d(ctx, query, P, 3);
  // Despite the name final_norm, these weights normalise the queries before the first layer; they
  // are not applied after the loop.
  query = layer_norm(ctx, query, w.final_norm_w, w.final_norm_b, hp.prj_layer_norm_eps);
  // Only the shape of this tensor matters to ggml_repeat; its contents are never read.
  ggml_tensor* target = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, P, q, g.n_windows);
  ggml_tensor* queries = ggml_repeat(ctx, query, target);  // every window starts from the same queries
  for (const QFormerLayer& L : w.layers)
    queries = qformer_layer(ctx, queries, windows, L, nh, P / nh, hp.prj_layer_norm_eps);
  g.qformer_out = name_tensor(queries, "proj.qformer.out");
  // Flattens window by window, so the embeddings stay in time order: query j of window i becomes
  // row i * q + j.
  ggml_tensor* flat = ggml_reshape_2d(ctx, queries, P, static_cast<int64_t>(q) * g.n_windows);
  g.out = name_tensor(graph::linear(ctx, flat, w.linear_w, w.linear_b), "proj.out");
  g.audio_embd = g.out;
  ggml_set_output(g.out);
  g.graph = new_budget_graph(ctx, projector_budget(static_cast<int64_t>(w.layers.size())),
                             "granite projector: ggml_new_graph_custom failed");
  if (g.graph == nullptr) return g;
  ggml_build_forward_expand(g.graph, g.out);
  ggml_build_forward_expand(g.graph, g.qformer_out);
  return g;
}

}  // namespace transcribe::granite
