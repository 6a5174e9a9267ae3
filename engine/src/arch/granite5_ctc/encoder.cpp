// The Granite CTC encoder graph: the input layer, conformer layers on the
// Granite block attention whose convolution may halve the sequence (the
// residual then averages frame pairs), the mid-network CTC
// self-conditioning and the final CTC head. One graph holds a batch of
// utterances padded to the longest; per-utterance masks keep them apart.
#include "arch/granite5_ctc/granite5_ctc.hpp"

#include "conformer/conformer.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cstdio>

namespace transcribe::granite5_ctc {
namespace {

// Builds the encoder's ggml graph and the host tables for its mask inputs; nothing is computed
// here. build_encoder_graph first walks the layers on lengths alone, sorting them into groups that
// run at the same length, then creates one set of mask inputs per group, and only then chains the
// layers. pad_mask and frame_mask produce the values for those inputs and must be called with a
// group's L and with utterance lengths halved as often as the layers before that group halve them.
// A result whose graph is null is a failure.
constexpr float kEps = 1e-5f;
// Finite on purpose: in a batch a whole chunk can lie past a short utterance, and a softmax over
// nothing but minus infinity gives NaN, while equal finite values give a uniform row.
constexpr float kMasked = -1e30f;

// Frames [first, first + 2 * n) of x [D, L, B] taken every second frame.
ggml_tensor* every_second(ggml_context* ctx, ggml_tensor* x, int64_t n, int64_t first) {
  // A view with a doubled frame stride, so nothing is copied. For L = 5 and n = 2, first = 0 reads
  // frames 0 and 2, first = 1 reads frames 1 and 3.
  return ggml_view_3d(ctx, x, x->ne[0], n, x->ne[2], 2 * x->nb[1], x->nb[2], first * x->nb[1]);
}

// Per-layer figures read off graphs of two to four layers (a halving layer
// of a masked batch, the largest form: 89 nodes and 34 leaves), with room
// to spare.
constexpr int64_t kNodesPerLayer = 128;
constexpr int64_t kLeavesPerLayer = 48;
// Room for what does not grow with depth, such as the input projection, the self-conditioning and
// the final head.
constexpr int64_t kFixedNodes = 256;

}  // namespace

int64_t encoder_graph_nodes(int64_t layers) noexcept {
  return graph_node_budget(kGraphNodes, layers, kNodesPerLayer, kFixedNodes);
}

// Counts 128 + 48 = 176 entries per layer, since leaves take up slots beside the nodes. It has to
// grow together with encoder_graph_nodes.
int64_t encoder_sched_size(int64_t layers) noexcept {
  return graph_node_budget(kGraphNodes, layers, kNodesPerLayer + kLeavesPerLayer, 2 * kFixedNodes);
}

GraphBudget encoder_budget(int64_t layers, size_t floor_bytes) noexcept {
  return fixed_graph_budget(encoder_graph_nodes(layers), floor_bytes);
}

std::vector<int32_t> position_rows(int32_t C, int32_t m) { return granite::position_rows(C, m); }

// With C = 4, L = 6 and lengths {6, 3} there are two chunks each. The first utterance has 4 and 2
// valid keys, the second 3 and 0, so its last chunk is masked throughout. Empty lengths mean one
// utterance of L frames, whose padded last chunk is still masked.
std::vector<float> pad_mask(int32_t C, int32_t L, const std::vector<int32_t>& lengths) {
  if (C <= 0 || L <= 0) return {};
  const int64_t n_chunks = (L + C - 1) / C;
  const std::vector<int32_t> own = lengths.empty() ? std::vector<int32_t>{L} : lengths;
  const int64_t B = static_cast<int64_t>(own.size());
  std::vector<float> mask(static_cast<size_t>(B * n_chunks * C * C), 0.0f);
  for (int64_t b = 0; b < B; ++b) {
    const int64_t len = std::min<int64_t>(L, own[static_cast<size_t>(b)]);
    for (int64_t k = 0; k < n_chunks; ++k) {
      // The clamp covers chunks wholly inside the utterance (C) and wholly past its end (0).
      const int64_t valid = std::clamp<int64_t>(len - k * C, 0, C);
      float* slice = mask.data() + (b * n_chunks + k) * C * C;
      // Every query row gets the same mask, with keys fastest, matching the [C, C, n_chunks * B]
      // input.
      for (int64_t i = 0; i < C; ++i)
        for (int64_t j = valid; j < C; ++j) slice[i * C + j] = kMasked;
    }
  }
  return mask;
}

// One value per frame, which ggml broadcasts over the channels when the graph multiplies by it.
std::vector<float> frame_mask(int32_t L, const std::vector<int32_t>& lengths) {
  if (L <= 0) return {};
  const std::vector<int32_t> own = lengths.empty() ? std::vector<int32_t>{L} : lengths;
  std::vector<float> mask(own.size() * static_cast<size_t>(L), 0.0f);
  for (size_t b = 0; b < own.size(); ++b) {
    const int32_t len = std::min(L, own[b]);
    for (int32_t t = 0; t < len; ++t) mask[b * static_cast<size_t>(L) + static_cast<size_t>(t)] = 1.0f;
  }
  return mask;
}

// Returns the branch without its residual, which the caller adds. For odd K the padding of (K - 1)
// / 2 keeps L frames at stride 1 and gives L / 2 rounded up at stride 2, so 5 frames become 3.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteConformerLayer& W, int32_t K, int32_t I,
                         int stride, ggml_tensor* mask) {
  const int64_t L = x->ne[1], B = x->ne[2];
  ggml_tensor* y = ggml_norm(ctx, x, kEps);
  y = ggml_mul(ctx, y, W[kGcNormConvW]);
  if (W[kGcNormConvB] != nullptr) y = ggml_add(ctx, y, W[kGcNormConvB]);
  ggml_tensor* z = graph::linear(ctx, y, W[kGcPw1W], W[kGcPw1B]);  // [2I, L, B]
  ggml_tensor* a = ggml_view_3d(ctx, z, I, L, B, z->nb[1], z->nb[2], 0);
  ggml_tensor* gate = ggml_view_3d(ctx, z, I, L, B, z->nb[1], z->nb[2], static_cast<size_t>(I) * ggml_element_size(z));
  ggml_tensor* g = ggml_mul(ctx, a, ggml_sigmoid(ctx, gate));  // [I, L, B]
  // Frames past an utterance's end must not leak into its last frames
  // through the kernel's reach.
  if (mask != nullptr) g = ggml_mul(ctx, g, mask);
  // The convolution runs along the first dimension, so time must come first there; the cont turns
  // the permuted view into contiguous memory.
  ggml_tensor* seq = ggml_cont(ctx, ggml_permute(ctx, g, 1, 0, 2, 3));  // [L, I, B]
  ggml_tensor* dw = conv1d_im2col_f32(ctx, W[kGcDwW], seq, stride, (K - 1) / 2, 1);  // [L_out, I, B]
  // At inference a batch norm is a fixed scale and shift per channel, which is all that is applied
  // here.
  dw = channel_affine(ctx, dw, W[kGcBnScale], W[kGcBnShift]);
  dw = ggml_silu(ctx, dw);
  ggml_tensor* back = ggml_cont(ctx, ggml_permute(ctx, dw, 1, 0, 2, 3));  // [I, L_out, B]
  return graph::linear(ctx, back, W[kGcPw2W], W[kGcPw2B]);
}

// Each utterance is padded to T frames, and lengths holds their true counts, or is empty for a
// single full one. On every failure the graph stays null; collapsed is set only when halving used
// up the sequence.
Granite5CtcEncoderGraph build_encoder_graph(ggml_context* ctx, const Granite5CtcEncoderWeights& w,
                                            const Granite5CtcHparams& hp, int32_t T,
                                            const std::vector<int32_t>& lengths) {
  Granite5CtcEncoderGraph g;
  const int32_t C = hp.context_size, n_layers = static_cast<int32_t>(w.layers.size());
  if (ctx == nullptr || T <= 0 || C <= 0 || n_layers < 1) {
    transcribe_log(kLogError, "granite5_ctc encoder: bad geometry (T=%d, context_size=%d, n_layers=%d)", T, C,
                   n_layers);
    return g;
  }
  g.B = lengths.size() >= 2 ? static_cast<int32_t>(lengths.size()) : 1;
  // A single utterance shorter than T gets frame masks too; equal lengths of T need none.
  const bool masks = std::any_of(lengths.begin(), lengths.end(), [T](int32_t v) { return v != T; });

  // Which length every layer runs at, one group per distinct length.
  int32_t L = T;
  std::vector<int32_t> len = lengths.empty() ? std::vector<int32_t>{T} : lengths;
  g.layer_group.assign(static_cast<size_t>(n_layers), 0);
  // A layer joins its group before its own halving, since its attention and convolution still see
  // the incoming length. With T = 10, C = 4 and a halving at layer 1, layers 0 and 1 share L = 10
  // in 3 chunks, and layer 2 starts a group of L = 5 in 2 chunks.
  for (int32_t l = 0; l < n_layers; ++l) {
    auto it = std::find_if(g.groups.begin(), g.groups.end(), [L](const Granite5CtcLengthGroup& x) { return x.L == L; });
    if (it == g.groups.end()) {
      g.groups.push_back(Granite5CtcLengthGroup{L, (L + C - 1) / C});
      it = g.groups.end() - 1;
    }
    g.layer_group[static_cast<size_t>(l)] = static_cast<int32_t>(it - g.groups.begin());
    if (hp.subsamples_at(l)) {
      L /= 2;
      // Lengths round down just as L does, so 7 becomes 3. A short utterance may reach 0 here
      // without failing the batch; only the padded length ends the build.
      for (int32_t& v : len) v /= 2;
      if (L < 1) {
        transcribe_log(kLogError,
                       "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling "
                       "block %d (T_enc=%d)",
                       l, T);
        g.groups.clear();
        g.layer_group.clear();
        g.collapsed = true;
        return g;
      }
    }
  }
  g.T_out = L;
  g.final_lengths = len;

  const int64_t D = hp.hidden, B = g.B;
  g.mel_in = graph::graph_input(ctx, GGML_TYPE_F32, {hp.input_dim, T, B}, "mel.in");
  g.pos_rows = graph::graph_input(ctx, GGML_TYPE_I32, {2 * C - 1, 1, 1}, "enc.pos_rows");
  char name[128];
  for (size_t i = 0; i < g.groups.size(); ++i) {
    // The groups vector no longer grows from here on, so references into it stay valid.
    Granite5CtcLengthGroup& G = g.groups[i];
    std::snprintf(name, sizeof name, "enc.pad_mask.%zu", i);
    G.pad_mask = graph::graph_input(ctx, GGML_TYPE_F32, {C, C, int64_t{G.n_chunks} * B}, name);
    const int64_t padded = int64_t{G.n_chunks} * C;
    // For L = 10 and C = 4, two zero frames fill the third chunk; for L = 8 no input is made and
    // the pointer stays null.
    if (G.L < padded) {
      std::snprintf(name, sizeof name, "enc.zero_pad.%zu", i);
      G.zero_pad = graph::graph_input(ctx, GGML_TYPE_F32, {D, padded - G.L, B}, name);
    }
    if (masks) {
      std::snprintf(name, sizeof name, "enc.frame_mask.%zu", i);
      G.frame_mask = graph::graph_input(ctx, GGML_TYPE_F32, {1, G.L, B}, name);
    }
  }
  // Returns its tensor so that a tap can wrap an expression in place. The list keeps the full
  // name, as ggml stores names in a field of fixed size.
  auto tap = [&](ggml_tensor* t, const std::string& tap_name) {
    ggml_set_name(t, tap_name.c_str());
    dump_mark_output(t);
    g.taps.emplace_back(tap_name, t);
    return t;
  };

  ggml_tensor* h = graph::linear(ctx, g.mel_in, w.input_linear_w, w.input_linear_b);
  // The projection's bias makes even zero padding frames nonzero, so they are cleared again. Group
  // 0 is the one at length T, because layer 0 created it.
  if (g.groups[0].frame_mask != nullptr) h = ggml_mul(ctx, h, g.groups[0].frame_mask);
  tap(h, "enc.input_linear.out");

  // Inner taps run through the first layer after the last halving: with halvings at 3 and 7,
  // layers 0 to 8 get them. Without halvings only layer 0 does.
  const int32_t detail_until =
      hp.subsample_layers.empty() ? 0 : *std::max_element(hp.subsample_layers.begin(), hp.subsample_layers.end()) + 1;
  const int32_t K = hp.conv_kernel_size, I = hp.inner();
  for (int32_t l = 0; l < n_layers; ++l) {
    const GraniteConformerLayer& W = w.layers[static_cast<size_t>(l)];
    const Granite5CtcLengthGroup& G = g.groups[static_cast<size_t>(g.layer_group[static_cast<size_t>(l)])];
    const bool halve = hp.subsamples_at(l);
    const std::string pre = "enc.block." + std::to_string(l);
    ggml_tensor* h1 = ffn_block(ctx, h, W[kGcNormFf1W], W[kGcNormFf1B], W[kGcFf1UpW], W[kGcFf1UpB], W[kGcFf1DownW],
                                W[kGcFf1DownB]);
    ggml_tensor* a = granite_conformer::shaw_block_attn(ctx, h1, G.zero_pad, G.pad_mask, block_attn_weights(W),
                                                        hp.n_heads, hp.head_dim, C, G.n_chunks, G.L, kEps, g.pos_rows);
    // Gives up before a graph exists, so the caller sees the failure as a null graph.
    if (a == nullptr) {
      g.graph = nullptr;
      return g;
    }
    ggml_tensor* r = ggml_add(ctx, h1, a);
    // Kept apart because r is replaced by its halved form below, while the tap wants the full-rate
    // stream.
    ggml_tensor* post_attn = r;
    ggml_tensor* c = conv_module(ctx, r, W, K, I, halve ? 2 : 1, G.frame_mask);
    if (halve) {
      const int64_t half = G.L / 2;
      // The residual has to shrink with the convolution. For L = 5 it averages frames 0 with 1 and
      // 2 with 3 and drops frame 4.
      r = ggml_scale(ctx, ggml_add(ctx, every_second(ctx, r, half, 0), every_second(ctx, r, half, 1)), 0.5f);
      // An odd length leaves the convolution one frame longer than the residual, 3 against 2 for L
      // = 5, and the sum below needs equal lengths.
      if (c->ne[1] > half) c = ggml_view_3d(ctx, c, c->ne[0], half, c->ne[2], c->nb[1], c->nb[2], 0);
    }
    ggml_tensor* h2 = ggml_add(ctx, r, c);
    ggml_tensor* h3 = ffn_block(ctx, h2, W[kGcNormFf2W], W[kGcNormFf2B], W[kGcFf2UpW], W[kGcFf2UpB], W[kGcFf2DownW],
                                W[kGcFf2DownB]);
    h = layer_norm(ctx, h3, W[kGcNormPostW], W[kGcNormPostB], kEps);
    if (l <= detail_until) {
      tap(h1, pre + ".post_ff1");
      tap(post_attn, pre + ".post_attn");
      tap(h2, pre + ".post_conv");
      tap(h3, pre + ".post_ff2");
    }
    tap(h, pre + ".out");
    // self_cond_layer counts from 1, so 4 acts after l = 3, and 0 never matches. The layer's
    // ".out" tap above is taken before the injection.
    if (l + 1 == hp.self_cond_layer) {
      ggml_tensor* z = tap(graph::linear(ctx, h, w.ctc_proj_w, w.ctc_proj_b), "enc.ctc.mid_logits");
      // The softmax runs over the classes of each frame, and the bypass projection brings that
      // distribution back to the hidden width. The logits come from the same weights as the final
      // head.
      ggml_tensor* u =
          tap(graph::linear(ctx, ggml_soft_max(ctx, z), w.ctc_bypass_w, w.ctc_bypass_b), "enc.ctc.mid_injection");
      h = ggml_add(ctx, h, u);
    }
  }
  // A tap keeps its own name, so the output is a node of its own.
  g.out = ggml_cont(ctx, h);
  ggml_set_name(g.out, "enc.out");
  // Marked as an output so that the allocator does not reuse its memory before the host has read
  // it.
  ggml_set_output(g.out);
  g.ctc_logits = graph::linear(ctx, g.out, w.ctc_proj_w, w.ctc_proj_b);
  ggml_set_name(g.ctc_logits, "enc.ctc_logits");
  ggml_set_output(g.ctc_logits);
  g.taps.emplace_back("enc.out", g.out);
  g.taps.emplace_back("enc.ctc_logits", g.ctc_logits);

  // The tensors above live in ctx but belong to no graph until they are expanded into this one.
  g.graph = new_budget_graph(ctx, encoder_budget(n_layers), "granite5_ctc encoder: ggml_new_graph_custom failed");
  if (g.graph == nullptr) return g;
  ggml_build_forward_expand(g.graph, g.ctc_logits);
  ggml_build_forward_expand(g.graph, g.out);
  // The taps are already reached through the logits, and ggml skips nodes it has visited, so this
  // adds no duplicates.
  for (const auto& [tap_name, t] : g.taps) ggml_build_forward_expand(g.graph, t);
  return g;
}

}  // namespace transcribe::granite5_ctc
