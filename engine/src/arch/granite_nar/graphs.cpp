// The three graphs of one non-autoregressive Granite recognition: the
// conformer encoder with its CTC feedback and pooled BPE head, the
// layer-mixing projector, and the one-pass bidirectional decoder.
#include "arch/granite_nar/granite_nar.hpp"

#include "arch/granite/granite.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace transcribe::granite_nar {
namespace {

// Returns an F32 tensor as it is, adding no node, and casts other types so they can be combined
// with F32 operands.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Names a tap; a tensor already carrying another name is copied first.
ggml_tensor* tap(ggml_context* ctx, ggml_tensor* t, const char* name) {
  if (t == nullptr) return nullptr;
  // A tensor that already has the wanted name is reused. In a one-layer encoder the first and last
  // block taps both ask for enc.block.0.out and get one tensor. Callers that want a copy on the
  // main path must go on with the returned tensor.
  if (t->name[0] != '\0' && std::string_view(t->name) != name) t = ggml_cont(ctx, t);
  ggml_set_name(t, name);
  return t;
}

// The argmax of every column of w * x (+ b), in chunks of at most 256.
std::vector<ggml_tensor*> chunked_argmax(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x,
                                         float scale) {
  std::vector<ggml_tensor*> out;
  const int64_t n = x->ne[1];
  for (int64_t start = 0; start < n; start += kArgmaxChunk) {
    // The last chunk takes what is left: 600 columns give chunks of 256, 256 and 88. Reading the
    // ids in vector order restores the column order.
    const int64_t len = std::min<int64_t>(kArgmaxChunk, n - start);
    ggml_tensor* chunk = ggml_view_2d(ctx, x, x->ne[0], len, x->nb[1], static_cast<size_t>(start) * x->nb[1]);
    ggml_tensor* logits = graph::linear(ctx, chunk, w, nullptr);
    // The bias is added apart from the product because the decoder's tied head has none.
    if (b != nullptr) logits = ggml_add(ctx, logits, b);
    if (scale != 1.0f) logits = ggml_scale(ctx, logits, scale);
    ggml_tensor* ids = ggml_argmax(ctx, logits);
    // Marked as output so the allocator does not reuse the buffer before the ids are read. The
    // logits are not marked, so their memory can be reused from chunk to chunk.
    ggml_set_output(ids);
    out.push_back(ids);
  }
  return out;
}

// Per-layer figures read off graphs of one to five layers (a conformer
// layer: 85 nodes and 30 leaves; a projector layer: 39 and 16; a soft-max
// decoder layer: 32 and 9), per capture and per selected slice, with room
// to spare; leaves are what a scheduler hashes beside the nodes.
constexpr int64_t kEncoderNodesPerLayer = 128;
constexpr int64_t kEncoderLeavesPerLayer = 48;
constexpr int64_t kProjectorNodesPerLayer = 64;
constexpr int64_t kProjectorLeavesPerLayer = 24;
constexpr int64_t kDecoderNodesPerLayer = 48;
constexpr int64_t kDecoderLeavesPerLayer = 16;
constexpr int64_t kNodesPerEntry = 8;  // a capture's concatenation, a slice's norm and concatenation
constexpr int64_t kFixedNodes = 256;

// The fixed part of a graph with `entries` captures or slices; the entry
// counts are bounded by the file's tensors.
int64_t fixed_part(int64_t entries) { return kFixedNodes + kNodesPerEntry * std::clamp<int64_t>(entries, 0, INT32_MAX); }

// Leaves are added to the per-layer figure, 128 + 48 = 176 for an encoder layer, and the fixed
// part is doubled to leave room for the leaves outside the layers.
int64_t sched_size(int64_t floor, int64_t layers, int64_t nodes, int64_t leaves, int64_t entries) {
  return graph_node_budget(floor, layers, nodes + leaves, 2 * fixed_part(entries));
}

}  // namespace

int64_t encoder_graph_nodes(int64_t layers, int64_t captures) noexcept {
  return graph_node_budget(kEncoderGraphNodes, layers, kEncoderNodesPerLayer, fixed_part(captures));
}

int64_t projector_graph_nodes(int64_t layers, int64_t selected) noexcept {
  return graph_node_budget(kProjectorGraphNodes, layers, kProjectorNodesPerLayer, fixed_part(selected));
}

// The decoder has no captures or slices, so its fixed part is the bare constant.
int64_t decoder_graph_nodes(int64_t layers) noexcept {
  return graph_node_budget(kDecoderGraphNodes, layers, kDecoderNodesPerLayer, kFixedNodes);
}

// Counts layers from the hyperparameters, while build_encoder_graph counts the loaded weights. The
// two must agree, or a context sized here may not hold the graph built there.
GraphBudget encoder_budget(const GraniteNarHparams& hp, size_t floor_bytes) noexcept {
  return fixed_graph_budget(encoder_graph_nodes(hp.enc_n_layers, static_cast<int64_t>(hp.layer_indices.size())),
                            floor_bytes);
}

// prj_num_encoder_layers stands for the number of slice norms, which the builder takes from
// layer_norm_w; both must be the same.
GraphBudget projector_budget(const GraniteNarHparams& hp, size_t floor_bytes) noexcept {
  return fixed_graph_budget(projector_graph_nodes(hp.prj_n_layers, hp.prj_num_encoder_layers), floor_bytes);
}

GraphBudget decoder_budget(const GraniteNarHparams& hp, size_t floor_bytes) noexcept {
  return fixed_graph_budget(decoder_graph_nodes(hp.dec_n_layers), floor_bytes);
}

int64_t sched_graph_size(const GraniteNarHparams& hp) noexcept {
  const int64_t captures = static_cast<int64_t>(hp.layer_indices.size());
  // One scheduler size has to serve the three graphs, so the largest wins and the constant is the
  // minimum. The initializer list needs a single type, hence the int64_t around the constant.
  return std::max({int64_t{kSchedGraphSize},
                   sched_size(kEncoderGraphNodes, hp.enc_n_layers, kEncoderNodesPerLayer, kEncoderLeavesPerLayer,
                              captures),
                   sched_size(kProjectorGraphNodes, hp.prj_n_layers, kProjectorNodesPerLayer,
                              kProjectorLeavesPerLayer, hp.prj_num_encoder_layers),
                   sched_size(kDecoderGraphNodes, hp.dec_n_layers, kDecoderNodesPerLayer, kDecoderLeavesPerLayer, 0)});
}

// One tensor can sit in several fields, for example when the middle layer is also the last, so
// repeats are dropped and each tap is listed once. Null fields are skipped.
std::vector<ggml_tensor*> GraniteNarEncoderGraph::taps() const {
  std::vector<ggml_tensor*> all;
  for (ggml_tensor* t : {input_linear_out, block0_post_ff1, block0_post_attn, block0_post_conv, block0_post_ff2,
                         block0_out, block_before_mid_out, block_last_out, block_mid_out})
    if (t != nullptr && std::find(all.begin(), all.end(), t) == all.end()) all.push_back(t);
  return all;
}

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteConformerLayer& layer, ggml_tensor* bn_scale,
                         ggml_tensor* bn_shift, int32_t kernel, int32_t inner) {
  granite::ConformerGeometry g;
  g.kernel = kernel;
  g.inner = inner;
  g.eps = 1e-5f;
  g.direct_depthwise = true;
  return granite::conv_module(ctx, x, layer, bn_scale, bn_shift, g);
}

// On each failure the function returns with graph still null, though other fields may be filled
// already, so callers must test graph.
GraniteNarEncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarEncoderWeights& w,
                                           const GraniteNarHparams& hp, int32_t T) {
  GraniteNarEncoderGraph g;
  const int32_t c = hp.enc_context_size;
  if (ctx == nullptr || T <= 0 || c <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: bad geometry (T=%d, context_size=%d)", T, c);
    return g;
  }
  // Rounds up to whole blocks. T = 450 with c = 200 gives nb = 3, a last block of 50 frames and
  // 150 columns of padding; T = 400 gives nb = 2, a full last block of 200 and no padding.
  const int32_t nb = (T + c - 1) / c;
  g.n_blocks = nb;
  g.last_block = T - c * (nb - 1);
  const int64_t D = hp.enc_hidden;
  const int64_t padded = static_cast<int64_t>(nb) * c;

  g.mel_in = graph::graph_input(ctx, GGML_TYPE_F32, {hp.enc_input_dim, T}, "enc.mel_in");
  // Two positions in a block of c frames lie between -(c - 1) and c - 1 apart, which makes 2c - 1
  // distances, 399 for c = 200.
  g.pos_rows = graph::graph_input(ctx, GGML_TYPE_I32, {2 * c - 1, 1}, "enc.pos_rows");
  g.last_block_mask = graph::graph_input(ctx, GGML_TYPE_F32, {c, c, nb}, "enc.last_block_mask");
  // Created just when the last block is partial. Otherwise zero_pad stays null, and whoever fills
  // the inputs must skip it.
  if (padded > T) g.zero_pad = graph::graph_input(ctx, GGML_TYPE_F32, {D, padded - T, 1}, "enc.zero_pad");

  ggml_tensor* h = graph::linear(ctx, g.mel_in, w.input_linear_w, w.input_linear_b);
  g.input_linear_out = tap(ctx, h, "enc.input_linear.out");

  granite::ConformerGeometry geo;
  geo.n_heads = hp.enc_n_heads;
  geo.head_dim = hp.enc_head_dim;
  geo.context = c;
  geo.n_blocks = nb;
  geo.T = T;
  geo.kernel = hp.enc_conv_kernel_size;
  geo.inner = hp.enc_hidden * hp.enc_conv_expansion;
  geo.eps = 1e-5f;
  geo.direct_depthwise = true;

  const int32_t n = static_cast<int32_t>(w.layers.size());
  // With 16 layers mid is 8, so the CTC head follows layer 7 counted from 0. With a single layer
  // mid is 0 and the head is not built, which also leaves out the BPE part.
  const int32_t mid = n / 2;
  // Capture slots in entry order; entries count layers from 1, negative
  // ones from the end.
  std::vector<int32_t> wanted;
  // With n = 16, entry 16 and entry -1 both become 15, and entry 0 becomes 0. A value outside the
  // stack matches no layer and is caught as an empty slot further down.
  for (int32_t k : hp.layer_indices) wanted.push_back(k > 0 ? k - 1 : (k == 0 ? 0 : n + k));
  std::vector<ggml_tensor*> slots(wanted.size(), nullptr);
  char name[64];
  // Each call overwrites the same buffer. That works because ggml_set_name copies the text into
  // the tensor.
  auto block_name = [&](int32_t l) {
    std::snprintf(name, sizeof name, "enc.block.%d.out", l);
    return name;
  };
  for (int32_t l = 0; l < n; ++l) {
    granite::ConformerStages st;
    h = granite::conformer_layer(ctx, h, w.layers[static_cast<size_t>(l)], geo, g.zero_pad, g.last_block_mask,
                                 g.pos_rows, &st);
    if (h == nullptr) return g;
    if (l == 0) {
      g.block0_post_ff1 = tap(ctx, st.ff1, "enc.block.0.post_ff1");
      g.block0_post_attn = tap(ctx, st.attn, "enc.block.0.post_attn");
      g.block0_post_conv = tap(ctx, st.conv, "enc.block.0.post_conv");
      g.block0_post_ff2 = tap(ctx, st.ff2, "enc.block.0.post_ff2");
      g.block0_out = tap(ctx, h, "enc.block.0.out");
      // Going on from the tapped tensor puts a copy made by tap on the main path instead of beside
      // it.
      h = g.block0_out;
    }
    // Must come before the CTC step below, which changes h; this tap shows the layer without the
    // feedback.
    if (l + 1 == mid) {
      g.block_before_mid_out = tap(ctx, h, block_name(l));
      h = g.block_before_mid_out;
    }
    if (l + 1 == n) {
      g.block_last_out = tap(ctx, h, block_name(l));
      h = g.block_last_out;
    }
    if (l + 1 == mid) {
      // Mid-stack CTC head: its distribution is projected back and added;
      // its blank column weighs the frames of the BPE head.
      ggml_tensor* z = graph::linear(ctx, h, w.ctc_proj_w, w.ctc_proj_b);
      g.ctc_logits = tap(ctx, z, "enc.ctc_logits");
      ggml_set_output(g.ctc_logits);
      ggml_tensor* p = ggml_soft_max(ctx, g.ctc_logits);
      // Takes element 0, the blank, of each frame's distribution: a view one element wide whose
      // stride is a whole frame.
      ggml_tensor* blank = ggml_view_2d(ctx, p, 1, T, p->nb[1], 0);
      // The strided view is not contiguous, and a reshape needs contiguous data, so it is copied
      // first.
      g.blank_probs = tap(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, blank), T), "enc.mid_blank_probs");
      ggml_set_output(g.blank_probs);
      // The full distribution is projected back, blank included, so the later layers see the
      // characters guessed so far.
      h = ggml_add(ctx, h, graph::linear(ctx, p, w.ctc_bypass_w, w.ctc_bypass_b));
    }
    // Runs after the feedback, so a capture of the layer just before mid includes it, unlike
    // block_before_mid_out. An index listed twice fills both of its slots.
    for (size_t i = 0; i < wanted.size(); ++i)
      if (wanted[i] == l) slots[i] = h;
    if (l == mid && l + 1 != n) g.block_mid_out = tap(ctx, h, block_name(l));
    // When the middle layer is also the last, the field shares the existing tap instead of naming
    // the tensor again.
    if (l == mid && l + 1 == n) g.block_mid_out = g.block_last_out;
  }

  if (w.bpe_w != nullptr && g.blank_probs != nullptr && hp.bpe_pool_window > 0) {
    const int64_t Wp = hp.bpe_pool_window;
    // Rounds up to whole windows: T = 10 with a window of 4 gives 3 windows and 2 padded frames.
    const int64_t nW = (T + Wp - 1) / Wp;
    const int64_t pad = Wp * nW - T;
    g.n_windows = static_cast<int32_t>(nW);
    ggml_tensor* u = ggml_scale_bias(ctx, g.blank_probs, -1.0f, 1.0f);  // non-blank mass per frame
    ggml_tensor* frames = h;
    // Mass and frames are padded together. The added frames have mass 0, so they add nothing to
    // the weighted mean of the last window.
    if (pad > 0) {
      u = ggml_pad(ctx, u, static_cast<int>(pad), 0, 0, 0);
      frames = ggml_pad(ctx, frames, 0, static_cast<int>(pad), 0, 0);
    }
    ggml_tensor* U = ggml_reshape_2d(ctx, u, Wp, nW);
    g.window_mass = tap(ctx, ggml_sum_rows(ctx, U), "enc.bpe_window_mass");  // [1, nW]
    ggml_set_output(g.window_mass);
    // Turns masses into weights that add up to 1: 0.6, 0.2, 0, 0 become 0.75, 0.25, 0, 0. The
    // lower clamp avoids 0 / 0 in a window that is blank throughout, whose weights then come out
    // as 0; the upper bound is the largest float and cuts nothing.
    ggml_tensor* weights = ggml_div(ctx, U, ggml_clamp(ctx, g.window_mass, 1e-9f, 3.4028235e38f));  // [Wp, nW]
    // [D, Wp, nW] -> [Wp, D, nW]; one weighted sum of frames per window.
    ggml_tensor* per_window = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, frames, D, Wp, nW), 1, 0, 2, 3));
    // ggml_mul_mat sums over the first dimension, so the window axis was moved to the front above.
    ggml_tensor* pooled = ggml_mul_mat(ctx, per_window, ggml_reshape_3d(ctx, weights, Wp, 1, nW));  // [D, 1, nW]
    pooled = tap(ctx, ggml_reshape_2d(ctx, pooled, D, nW), "enc.bpe_pooled");
    g.window_ids = chunked_argmax(ctx, w.bpe_w, w.bpe_b, pooled, 1.0f);
  }

  ggml_tensor* cat = nullptr;
  // Joined in the order of layer_indices, not of the stack, because the projector pairs slice i
  // with its i-th norm.
  for (size_t i = 0; i < slots.size(); ++i) {
    // Reached for an entry such as 17 in a stack of 16 layers, which no pass of the layer loop
    // matched.
    if (slots[i] == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d",
                     hp.layer_indices[i]);
      return g;
    }
    cat = cat == nullptr ? slots[i] : ggml_concat(ctx, cat, slots[i], 0);
  }
  if (cat == nullptr) return g;
  // A lone capture may already be a named tap, and renaming it would take that name away, so a
  // copy gets the new one.
  if (cat->name[0] != '\0') cat = ggml_cont(ctx, cat);
  g.cat_out = name_tensor(cat, "enc.cat_out");
  ggml_set_output(g.cat_out);

  g.graph = new_budget_graph(ctx,
                             fixed_graph_budget(encoder_graph_nodes(n, static_cast<int64_t>(hp.layer_indices.size()))),
                             "granite_nar encoder: ggml_new_graph_custom failed");
  if (g.graph == nullptr) return g;
  ggml_build_forward_expand(g.graph, g.cat_out);
  // The heads branch off the path to cat_out, so each needs its own expansion to be computed at
  // all.
  for (ggml_tensor* t : {g.ctc_logits, g.blank_probs, g.window_mass})
    if (t != nullptr) ggml_build_forward_expand(g.graph, t);
  for (ggml_tensor* t : g.window_ids) ggml_build_forward_expand(g.graph, t);
  // Taps that were copied are read by nothing else and would be missing from the graph without
  // this.
  for (ggml_tensor* t : g.taps()) ggml_build_forward_expand(g.graph, t);
  return g;
}

GraniteNarProjectorGraph build_projector_graph(ggml_context* ctx, const NarProjectorWeights& w,
                                               const GraniteNarHparams& hp, int32_t T) {
  GraniteNarProjectorGraph g;
  const int32_t Pd = hp.prj_hidden, nh = hp.prj_n_heads;
  if (nh <= 0 || Pd % nh != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", Pd, nh);
    return g;
  }
  const int32_t S = hp.prj_block_size, rd = hp.prj_downsample_rate;
  // S must be a multiple of rd so that each block splits into whole groups of frames, one per
  // query.
  if (ctx == nullptr || T <= 0 || S <= 0 || rd <= 0 || S % rd != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar projector: bad geometry (T=%d, block=%d, downsample=%d)", T, S,
                   rd);
    return g;
  }
  const int32_t q = S / rd;
  const int64_t Ce = hp.prj_encoder_dim, L = static_cast<int64_t>(w.layer_norm_w.size());
  const float eps = hp.prj_layernorm_eps;
  // With S = 15, rd = 5 and T = 100 this gives q = 3, 7 blocks, 21 audio embeddings and 5 padded
  // frames.
  g.n_blocks = (T + S - 1) / S;
  g.n_audio = q * g.n_blocks;
  g.pad = S * g.n_blocks - T;
  g.enc_in = graph::graph_input(ctx, GGML_TYPE_F32, {L * Ce, T}, "proj.enc_in");

  // Each selected layer's slice normalised on its own.
  ggml_tensor* mixed = nullptr;
  for (int64_t i = 0; i < L; ++i) {
    ggml_tensor* slice = ggml_view_2d(ctx, g.enc_in, Ce, T, g.enc_in->nb[1],
                                      static_cast<size_t>(i * Ce) * ggml_element_size(g.enc_in));
    // The slice is a strided view into the wider input column, so it is made contiguous before the
    // norm.
    ggml_tensor* y = layer_norm(ctx, ggml_cont(ctx, slice), w.layer_norm_w[static_cast<size_t>(i)],
                                w.layer_norm_b[static_cast<size_t>(i)], eps);
    mixed = mixed == nullptr ? y : ggml_concat(ctx, mixed, y, 0);
  }
  ggml_tensor* x = ggml_gelu(ctx, graph::linear(ctx, mixed, w.layer_projector_w, w.layer_projector_b));
  // Padding follows the projection, so the added columns are exact zeros in the projector's width
  // and no bias touches them.
  if (g.pad > 0) {
    g.t_pad_zero = graph::graph_input(ctx, GGML_TYPE_F32, {Pd, g.pad}, "proj.t_pad_zero");
    x = ggml_concat(ctx, x, g.t_pad_zero, 1);
  }
  ggml_tensor* X = ggml_reshape_3d(ctx, x, Pd, S, g.n_blocks);
  // One set of positions per block, broadcast over the blocks. They go into the keys and values,
  // while the query means below use the frames without them.
  ggml_tensor* positions = ggml_reshape_3d(ctx, as_f32(ctx, w.window_positions), Pd, S, 1);
  ggml_tensor* kv = ggml_add(ctx, X, positions);

  // Initial queries: the mean of every rd consecutive frames of a block.
  ggml_tensor* groups = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, X, Pd, rd, q, g.n_blocks), 1, 0, 2, 3));
  // ggml_mean averages the first dimension, hence the permute above. Padded frames count too: with
  // T = 100 and the sizes above, the last block's third query averages five zero columns.
  ggml_tensor* u = ggml_reshape_3d(ctx, ggml_mean(ctx, groups), Pd, q, g.n_blocks);
  ggml_tensor* v = ggml_reshape_3d(ctx, as_f32(ctx, w.query), Pd, q, 1);
  const int32_t hd = Pd / nh;
  for (const NarProjectorLayer& Ly : w.layers) {
    // v starts as the stored query and later holds the previous layer's feed-forward output, so
    // this sum also closes that layer's residual step. The last layer's is closed by the addition
    // after the loop.
    ggml_tensor* wq = ggml_add(ctx, u, v);
    ggml_tensor* a = granite::qformer_attention(
        ctx, graph::linear(ctx, layer_norm(ctx, wq, Ly.norm_attn_w, Ly.norm_attn_b, eps), Ly.q_w, Ly.q_b),
        graph::linear(ctx, kv, Ly.k_w, Ly.k_b), graph::linear(ctx, kv, Ly.v_w, Ly.v_b), nh, hd);
    u = ggml_add(ctx, wq, graph::linear(ctx, a, Ly.o_w, Ly.o_b));
    ggml_tensor* f = layer_norm(ctx, u, Ly.norm_ffn_w, Ly.norm_ffn_b, eps);
    v = graph::linear(ctx, ggml_silu(ctx, graph::linear(ctx, f, Ly.fc1_w, Ly.fc1_b)), Ly.fc2_w, Ly.fc2_b);
  }
  ggml_tensor* out_q = tap(ctx, ggml_add(ctx, u, v), "proj.qformer.out");
  g.qformer_out = out_q;
  ggml_tensor* o = layer_norm(ctx, out_q, w.out_norm_w, w.out_norm_b, eps);
  // Lays the blocks end to end, q columns each, which keeps the embeddings in time order.
  o = ggml_reshape_2d(ctx, o, Pd, static_cast<int64_t>(q) * g.n_blocks);
  g.out = name_tensor(graph::linear(ctx, o, w.out_linear_w, w.out_linear_b), "proj.out");
  g.audio_embd = g.out;
  ggml_set_output(g.out);
  g.graph = new_budget_graph(ctx, fixed_graph_budget(projector_graph_nodes(static_cast<int64_t>(w.layers.size()), L)),
                             "granite_nar projector: ggml_new_graph_custom failed");
  if (g.graph == nullptr) return g;
  ggml_build_forward_expand(g.graph, g.out);
  ggml_build_forward_expand(g.graph, g.qformer_out);
  return g;
}

ggml_tensor* decoder_layer(ggml_context* ctx, ggml_tensor* x, const NarDecoderLayer& Ly, const GraniteNarHparams& hp,
                           int32_t N, ggml_tensor* positions, bool flash) {
  const int64_t hd = hp.dec_head_dim, Hq = hp.dec_n_heads, Hkv = hp.dec_n_kv_heads;
  const float eps = hp.dec_rms_norm_eps;
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), Ly.norm_attn);
  ggml_tensor* q = ggml_reshape_3d(ctx, graph::linear(ctx, h, Ly.q, nullptr), hd, Hq, N);
  ggml_tensor* k = ggml_reshape_3d(ctx, graph::linear(ctx, h, Ly.k, nullptr), hd, Hkv, N);
  ggml_tensor* v = ggml_reshape_3d(ctx, graph::linear(ctx, h, Ly.v, nullptr), hd, Hkv, N);
  auto rope = [&](ggml_tensor* t) {
    return ggml_rope_ext(ctx, t, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX,
                         hp.dec_max_position_embeddings, hp.dec_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  };
  // Rotation comes before the permute because ggml_rope_ext expects the N positions along the
  // third dimension.
  q = ggml_permute(ctx, rope(q), 0, 2, 1, 3);  // [hd, N, Hq]
  k = ggml_permute(ctx, rope(k), 0, 2, 1, 3);  // [hd, N, Hkv]
  // Takes the place of the usual 1 / sqrt(head size) and is passed to each of the three attention
  // paths, which must agree on it and on the result shape [hd, Hq, N].
  const float scale = hp.attention_multiplier;
  ggml_tensor* attn = nullptr;
  ggml_tensor* v_heads = ggml_permute(ctx, v, 0, 2, 1, 3);  // [hd, N, Hkv]
  // No path is given a mask, so a slot attends to later slots as well as earlier ones. The
  // processor kernel is tried first and must accept both the weight and the shapes.
  if (flash && processor_attention_applies(Ly.q, N) && processor_attention_fits(q, k, v_heads, nullptr)) {
    attn = processor_attention(ctx, q, k, v_heads, nullptr, scale);  // [hd, Hq, N]
  } else if (flash) {
    ggml_tensor* K = ggml_cast(ctx, k, GGML_TYPE_F16);
    ggml_tensor* V = ggml_cast(ctx, ggml_permute(ctx, v, 0, 2, 1, 3), GGML_TYPE_F16);
    attn = ggml_flash_attn_ext(ctx, q, K, V, nullptr, scale, 0.0f, 0.0f);  // [hd, Hq, N]
    accumulate_f32(attn);
  } else {
    // mul_mat broadcasts key/value head floor(j / group) to query head j.
    ggml_tensor* scores = ggml_mul_mat(ctx, ggml_cont(ctx, k), q);  // [N keys, N queries, Hq]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    // With 16 query heads and 4 value heads the group is 4, so query head 6 reads value head 1.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [N, hd, Hkv]
    ggml_tensor* o = ggml_mul_mat(ctx, vt, probs);                       // [hd, N, Hq]
    attn = ggml_permute(ctx, o, 0, 2, 1, 3);                             // [hd, Hq, N]
  }
  // The explicit path ends in a permuted view, which has to be copied before the heads can be
  // merged by a reshape.
  attn = ggml_reshape_2d(ctx, ggml_cont(ctx, attn), hd * Hq, N);
  // The multiplier scales the branch and leaves x itself unscaled; the feed-forward step does the
  // same.
  ggml_tensor* x1 = ggml_add(ctx, x, ggml_scale(ctx, graph::linear(ctx, attn, Ly.o, nullptr), hp.residual_multiplier));
  ggml_tensor* h2 = ggml_mul(ctx, ggml_rms_norm(ctx, x1, eps), Ly.norm_ffn);
  // Argument order matters: the SiLU is applied to the gate projection, which then multiplies the
  // up projection.
  ggml_tensor* f = graph::linear(ctx,
                                 ggml_swiglu_split(ctx, graph::linear(ctx, h2, Ly.gate, nullptr),
                                                   graph::linear(ctx, h2, Ly.up, nullptr)), Ly.down, nullptr);
  return ggml_add(ctx, x1, ggml_scale(ctx, f, hp.residual_multiplier));
}

GraniteNarDecoderGraph build_decoder_graph(ggml_context* ctx, const NarDecoderWeights& w,
                                           const GraniteNarHparams& hp, int32_t n_audio, int32_t n_text, bool flash,
                                           bool full_logits) {
  GraniteNarDecoderGraph g;
  if (ctx == nullptr || n_audio <= 0 || n_text <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
    return g;
  }
  const int64_t Dt = hp.dec_hidden;
  const int32_t N = n_audio + n_text;
  g.n_audio = n_audio;
  g.n_text = n_text;
  g.N = N;
  g.audio_in = graph::graph_input(ctx, GGML_TYPE_F32, {Dt, n_audio}, "dec.audio_in");
  g.text_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_text);
  ggml_set_name(g.text_ids, "dec.text_ids");
  ggml_set_input(g.text_ids);
  g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N);
  ggml_set_name(g.positions, "dec.positions");
  ggml_set_input(g.positions);
  ggml_cgraph* gf = new_budget_graph(ctx, fixed_graph_budget(decoder_graph_nodes(static_cast<int64_t>(w.layers.size()))),
                                     "granite_nar decoder: ggml_new_graph_custom failed");
  if (gf == nullptr) return g;
  // ggml_concat needs both parts in one type, and the audio input is F32.
  ggml_tensor* tokens = as_f32(ctx, ggml_get_rows(ctx, w.token_embd, g.text_ids));
  g.flat_embeds = name_tensor(ggml_concat(ctx, g.audio_in, tokens, 1), "dec.flat_embeds");
  // The multiplier reaches audio and text columns alike, since it is applied after they are
  // joined.
  ggml_tensor* x = ggml_scale(ctx, g.flat_embeds, hp.embedding_multiplier);
  for (const NarDecoderLayer& Ly : w.layers) x = decoder_layer(ctx, x, Ly, hp, N, g.positions, flash);
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
  // Drops the audio columns once the layers have used them. With 21 audio and 16 text slots the
  // view starts at column 21, and the output head runs on 16 columns instead of 37.
  y = ggml_cont(ctx, ggml_view_2d(ctx, y, Dt, n_text, y->nb[1], static_cast<size_t>(n_audio) * y->nb[1]));
  if (full_logits) {
    ggml_tensor* logits = graph::linear(ctx, y, w.token_embd, nullptr);
    // The setting is a divisor, so 0 or a negative value skips the step, as does 1, which would
    // change nothing.
    if (hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f) logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
    g.text_logits = name_tensor(logits, "dec.text_logits");
    ggml_set_output(g.text_logits);
    ggml_build_forward_expand(gf, g.text_logits);
  } else {
    // The scaling is left out here because dividing by a positive number does not move the argmax.
    // text_logits stays null on this path, just as argmax stays empty on the other.
    g.argmax = chunked_argmax(ctx, w.token_embd, nullptr, y, 1.0f);
    for (ggml_tensor* t : g.argmax) ggml_build_forward_expand(gf, t);
  }
  ggml_build_forward_expand(gf, g.flat_embeds);
  g.graph = gf;
  return g;
}

}  // namespace transcribe::granite_nar
