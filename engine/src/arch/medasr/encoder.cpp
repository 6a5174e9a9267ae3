// The MedASR encoder graph: subsampling (dense, two stride convolutions,
// dense), conformer blocks with rotary attention and weighted residuals,
// the output norm and the CTC projection.
#include "arch/medasr/medasr.hpp"

#include "conformer/conformer.hpp"
#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <cmath>
#include <string>

namespace transcribe::medasr {
namespace {

// Ordinary files keep these sizes; deep ones grow by the per-block figures
// (read off graphs of one and two blocks, masks and dumps on, with room to
// spare).
constexpr int64_t kGraphNodes = 8192;
constexpr size_t kComputeContextBytes = 4u * 1024u * 1024u;
// Block weights add leaves, not nodes: a block brings 16 weight tensors and two BatchNorm inputs,
// 18 leaves that count against the next figure.
constexpr int64_t kNodesPerBlock = 96;
constexpr int64_t kLeavesPerBlock = 48;
constexpr int64_t kFixedNodes = 256;

// A weight of exactly 1 leaves the value as it is (no node).
ggml_tensor* scaled(ggml_context* ctx, ggml_tensor* x, float s) { return s == 1.0f ? x : ggml_scale(ctx, x, s); }

// Swaps the two fastest axes, so applying it twice restores the layout. The permute only makes a
// view; the copy gives contiguous memory that later reshapes and convolutions can rely on.
ggml_tensor* time_fastest(ggml_context* ctx, ggml_tensor* x) { return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)); }

}  // namespace

// Both the load-time depth check and the graph allocation use this figure, so a file whose depth
// passes the check gets a graph of the same capacity.
int64_t encoder_graph_nodes(const MedAsrHParams& hp) noexcept {
  return graph_node_budget(kGraphNodes, hp.n_layers, kNodesPerBlock, kFixedNodes);
}

// Counts leaves too, hence 96 + 48 = 144 per block and a doubled fixed share.
int64_t encoder_sched_size(const MedAsrHParams& hp) noexcept {
  return graph_node_budget(kGraphNodes, hp.n_layers, kNodesPerBlock + kLeavesPerBlock, 2 * kFixedNodes);
}

GraphBudget encoder_budget(const MedAsrHParams& hp) noexcept {
  return fixed_graph_budget(encoder_graph_nodes(hp), kComputeContextBytes);
}

// Applies the unpadded length formula once per convolution. With kernel 5 and stride 2, 100 frames
// give 48 and then 22; 13 frames is the shortest input that yields one, and 12 give 4 and then 0.
int encoder_length(const MedAsrHParams& hp, int F) {
  // The length test matters because integer division rounds towards zero: kernel 5, stride 2 and x
  // = 4 would give -1 / 2 + 1 = 1 frame instead of none. The stride test prevents a division by
  // zero.
  auto L = [&](int x) { return x >= hp.sub_kernel && hp.sub_stride > 0 ? (x - hp.sub_kernel) / hp.sub_stride + 1 : 0; };
  return L(L(F));
}

ggml_tensor* build_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* up, ggml_tensor* down) {
  return graph::linear(ctx, ggml_silu(ctx, graph::linear(ctx, x, up, nullptr)), down, nullptr);
}

// Turns [mels, F, 1, B] into [hidden, T, B]. The dense layers want channels fastest and the
// convolutions want time fastest, so the data is transposed before and after the convolution pair.
ggml_tensor* build_subsampling(ggml_context* ctx, const MedAsrWeights& w, ggml_tensor* mel, const MedAsrHParams& hp,
                               std::vector<ggml_tensor*>* activations) {
  const int64_t F = mel->ne[1], B = mel->ne[3];
  // Used after the first dense layer and after each convolution, but not after the last dense
  // layer. The optional list receives the three activations in that order.
  auto act = [&](ggml_tensor* t) {
    t = ggml_relu(ctx, t);
    dump_mark_output(t);
    if (activations != nullptr) activations->push_back(t);
    return t;
  };
  // Shapes a bias of C values as [1, C, 1], so the addition broadcasts it over time and batch.
  auto per_channel = [&](ggml_tensor* b) { return ggml_reshape_3d(ctx, b, 1, ggml_nelements(b), 1); };
  ggml_tensor* x = ggml_reshape_3d(ctx, mel, hp.num_mels, F, B);
  x = act(graph::linear(ctx, x, w.dense_0_w, w.dense_0_b));  // [hidden, F, B]
  x = time_fastest(ctx, x);                                           // [F, hidden, B]
  // Padding 0 and dilation 1 are what encoder_length counts on; changing either here means
  // changing the formula there.
  x = act(ggml_add(ctx, conv1d_im2col(ctx, w.conv_0_w, x, hp.sub_stride, 0, 1), per_channel(w.conv_0_b)));
  x = act(ggml_add(ctx, conv1d_im2col(ctx, w.conv_1_w, x, hp.sub_stride, 0, 1), per_channel(w.conv_1_b)));
  x = time_fastest(ctx, x);  // [sub_channels, T, B]
  ggml_tensor* d1 = w.dense_1_w;
  // A weight stored in any other type, such as a quantised one, is expanded inside the graph; the
  // stored tensor stays as it is.
  if (d1->type != GGML_TYPE_F32 && d1->type != GGML_TYPE_F16) d1 = ggml_cast(ctx, d1, GGML_TYPE_F32);
  return graph::linear(ctx, x, d1, w.dense_1_b);
}

// Self-attention over x of [hidden, T, B], returned in the same shape. All three ways of computing
// it leave o as [d, heads, T, B], so the merge at the end is shared.
ggml_tensor* build_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const MedAsrBlockWeights& b,
                             int hidden, int n_heads, float rope_theta, int max_pos_emb, bool flash,
                             ggml_tensor* attn_mask) {
  const int64_t T = x->ne[1], B = x->ne[2];
  // Loading has checked that the heads divide hidden exactly and that d is even; the rotary step
  // turns values in pairs and needs the latter.
  const int d = hidden / n_heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  auto heads = [&](ggml_tensor* w) {
    return ggml_reshape_4d(ctx, graph::linear(ctx, x, w, nullptr), d, n_heads, T, B);
  };
  // Must run before per_head: ggml matches the positions against the third axis, which is time
  // here and would be the heads after the permute. Values are not rotated.
  auto rotate = [&](ggml_tensor* t) {
    return ggml_rope_ext(ctx, t, positions, nullptr, d, GGML_ROPE_TYPE_NEOX, max_pos_emb, rope_theta, 1.0f, 0.0f,
                         1.0f, 32.0f, 1.0f);
  };
  auto per_head = [&](ggml_tensor* t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); };  // [d, T, h, B]
  ggml_tensor* Q = per_head(rotate(heads(b.attn_q)));
  ggml_tensor* K = per_head(rotate(heads(b.attn_k)));
  ggml_tensor* V = per_head(heads(b.attn_v));
  ggml_tensor* o = nullptr;  // [d, h, T, B]
  // A mask rules out both fused paths, so a padded batch takes the explicit branch even when flash
  // is on.
  if (flash && attn_mask == nullptr && processor_attention_applies(b.attn_q, T) &&
      processor_attention_fits(Q, K, V, nullptr)) {
    o = processor_attention(ctx, Q, K, V, nullptr, scale);
  } else if (flash && attn_mask == nullptr) {
    o = ggml_flash_attn_ext(ctx, Q, K, V, nullptr, scale, 0.0f, 0.0f);
  } else {
    ggml_tensor* s = ggml_mul_mat(ctx, K, Q);  // [T_k, T_q, h, B]
    // The mask is added before the softmax applies its scale, so mask values are scaled too: with
    // d = 64 they shrink to an eighth. Its [T, 1, 1, B] shape hides padded keys from every query
    // and head.
    if (attn_mask != nullptr) s = ggml_add(ctx, s, attn_mask);
    ggml_tensor* p = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
    // ggml_mul_mat sums over the first axis of both operands, so V is transposed to put time
    // there, matching the key axis of p.
    o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3)), p);  // [d, T, h, B]
    // Brings heads next to d again; the reshape below would otherwise mix values of different
    // frames.
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
  }
  return graph::linear(ctx, ggml_reshape_3d(ctx, o, hidden, T, B), b.attn_o, nullptr);
}

// Adapts a block's weights to the shared conformer convolution module and returns its result,
// which may be null.
ggml_tensor* build_conv_module(ggml_context* ctx, ggml_tensor* x, const MedAsrBlockWeights& b, ggml_tensor* scale,
                               ggml_tensor* shift, int hidden, int conv_kernel, const MedAsrConvOptions& conv,
                               ggml_tensor* conv_mask) {
  ConformerBlockWeights cw;
  // The file stores the pointwise kernels with a leading width of 1; a width-1 convolution is a
  // matrix product over channels, so they are passed as plain matrices.
  cw.conv_pointwise1_weight = ggml_reshape_2d(ctx, b.conv_pointwise1, hidden, 2 * int64_t{hidden});
  cw.conv_depthwise_weight = b.conv_depthwise;
  cw.conv_pointwise2_weight = ggml_reshape_2d(ctx, b.conv_pointwise2, hidden, hidden);
  cw.conv_bn_scale = scale;
  cw.conv_bn_shift = shift;
  ConformerBlockParams p;
  p.d_model = hidden;
  p.conv_kernel = conv_kernel;
  p.conv_norm_kind = 0;
  // The two pads add up to kernel - 1, which keeps T unchanged. An even kernel puts the extra
  // frame on the right: 32 gives 15 and 16, while 31 gives 15 and 15.
  p.conv_pad_left = (conv_kernel - 1) / 2;
  p.conv_pad_right = conv_kernel - 1 - (conv_kernel - 1) / 2;
  p.conv_time_mask = conv_mask;
  p.pw_as_matmul = conv.pw_as_matmul;
  p.dw_direct = conv.dw_direct;
  return conformer_conv_module(ctx, x, cw, p);
}

// One conformer block: feed-forward, attention, convolution, feed-forward, then a closing norm.
// Each stage normalises its own input, while the residual carries the value from before that norm.
ggml_tensor* build_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const MedAsrBlockWeights& b,
                         ggml_tensor* scale, ggml_tensor* shift, const MedAsrHParams& hp,
                         const MedAsrConvOptions& conv, bool flash, ggml_tensor* attn_mask, ggml_tensor* conv_mask,
                         MedAsrBlockTaps* taps) {
  const float eps = hp.layer_norm_eps;
  auto ff = [&](ggml_tensor* in, ggml_tensor* g, ggml_tensor* up, ggml_tensor* down) {
    ggml_tensor* f = build_ffn(ctx, layer_norm(ctx, in, g, nullptr, eps), up, down);
    return ggml_add(ctx, scaled(ctx, in, hp.ff_residual_w0), scaled(ctx, f, hp.ff_residual_w1));
  };
  ggml_tensor* x1 = ff(x, b.norm_ff1, b.ff1_up, b.ff1_down);
  ggml_tensor* a = build_attention(ctx, layer_norm(ctx, x1, b.norm_attn, nullptr, eps), positions, b, hp.hidden,
                                   hp.n_heads, hp.rope_theta, hp.max_pos_emb, flash, attn_mask);
  // The attention residual is a plain sum; only the feed-forward and convolution stages have
  // weights from the file.
  ggml_tensor* x2 = ggml_add(ctx, x1, a);
  ggml_tensor* c = build_conv_module(ctx, layer_norm(ctx, x2, b.norm_conv, nullptr, eps), b, scale, shift, hp.hidden,
                                     hp.conv_kernel, conv, conv_mask);
  // The failure travels up as null, and build_encoder_graph answers with an empty graph.
  if (c == nullptr) return nullptr;
  ggml_tensor* x3 =
      ggml_add(ctx, scaled(ctx, x2, hp.conv_residual_w0), scaled(ctx, c, hp.conv_residual_w1));
  ggml_tensor* x4 = ff(x3, b.norm_ff2, b.ff2_up, b.ff2_down);
  // x4 is taken before the closing norm, so the last tap differs from the block's output.
  if (taps != nullptr) *taps = MedAsrBlockTaps{x1, x2, x3, x4};
  return layer_norm(ctx, x4, b.norm_post, nullptr, eps);
}

// Builds the graph without computing it. Callers must check the graph handle: it stays null on bad
// arguments, too few frames, a failed block or a failed graph allocation. The tensors live in ctx.
MedAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp,
                                       int n_mel_frames, const char* backend_name, int B, bool masks_wanted) {
  MedAsrEncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0) {
    transcribe_log(kLogError, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
                   n_mel_frames);
    return g;
  }
  if (B < 1) B = 1;
  // Too few frames for the two convolutions would make an empty graph.
  if (encoder_length(hp, n_mel_frames) < 1) return g;
  g.mel_in = graph::graph_input(ctx, GGML_TYPE_F32, {hp.num_mels, n_mel_frames, 1, B}, "mel.in");
  dump_mark_output(g.mel_in);
  MedAsrConvOptions conv;
  conv.pw_as_matmul = use_direct_pw_conv(backend_name);
  conv.dw_direct = true;

  g.subsampling_out = graph::tap(g.taps, build_subsampling(ctx, w, g.mel_in, hp, &g.subsampling_act),
                                 "enc.subsampling.out", "encoder.subsampling");
  // Read off the tensor just built, so the positions and masks below match the real frame count.
  const int64_t T = g.subsampling_out->ne[1];
  g.positions = graph::graph_input(ctx, GGML_TYPE_I32, {T}, "enc.positions");
  // Without both conditions the mask handles stay null, which keeps the fused attention paths
  // open.
  if (B > 1 && masks_wanted) {
    g.attn_pad_mask = graph::graph_input(ctx, GGML_TYPE_F32, {T, 1, 1, B}, "enc.attn_pad_mask");
    g.conv_pad_mask = graph::graph_input(ctx, GGML_TYPE_F32, {T, 1, B, 1}, "enc.conv_pad_mask");
  }
  // The folded BatchNorm lives in host vectors rather than weight tensors, so each layer gets two
  // inputs of hidden floats that a run has to fill.
  for (int l = 0; l < hp.n_layers; ++l) {
    const std::string p = "enc.block." + std::to_string(l) + ".conv_bn.";
    g.bn_scale.push_back(graph::graph_input(ctx, GGML_TYPE_F32, {hp.hidden}, (p + "scale").c_str()));
    g.bn_shift.push_back(graph::graph_input(ctx, GGML_TYPE_F32, {hp.hidden}, (p + "bias").c_str()));
  }
  bool flash = true, unused = true;
  flash_attn_env(flash, unused);

  ggml_tensor* x = g.subsampling_out;
  for (int l = 0; l < hp.n_layers; ++l) {
    MedAsrBlockTaps taps;
    x = build_block(ctx, x, g.positions, w.blocks[static_cast<size_t>(l)], g.bn_scale[static_cast<size_t>(l)],
                    g.bn_shift[static_cast<size_t>(l)], hp, conv, flash, g.attn_pad_mask, g.conv_pad_mask,
                    l == 0 ? &taps : nullptr);
    if (x == nullptr) return MedAsrEncoderGraph{};
    if (l == 0) {
      graph::tap(g.taps, taps.post_ff1, "enc.block.0.post_ff1", "encoder.block.0");
      graph::tap(g.taps, taps.post_attn, "enc.block.0.post_attn", "encoder.block.0");
      graph::tap(g.taps, taps.post_conv, "enc.block.0.post_conv", "encoder.block.0");
      graph::tap(g.taps, taps.post_ff2, "enc.block.0.post_ff2", "encoder.block.0");
    }
    graph::tap(g.taps, x, ("enc.block." + std::to_string(l) + ".out").c_str(), "encoder.block");
  }
  g.out_norm = graph::tap(g.taps, layer_norm(ctx, x, w.out_norm, nullptr, hp.layer_norm_eps), "enc.out_norm.out",
                          "encoder.out_norm");
  g.logits_raw = graph::linear(ctx, g.out_norm, ggml_reshape_2d(ctx, w.ctc_w, hp.hidden, hp.vocab_size), w.ctc_b);
  ggml_set_name(g.logits_raw, "enc.ctc_logits.raw");
  g.output = g.logits_raw;
  // The same logits in two layouts: the raw ones keep classes together per frame, this copy keeps
  // time together per class.
  g.logits = graph::tap(g.taps, time_fastest(ctx, g.logits_raw), "enc.ctc_logits", "encoder.ctc_logits");
  // Marked as outputs so the allocator does not reuse their memory before they are read back.
  ggml_set_output(g.logits_raw);
  ggml_set_output(g.logits);
  g.graph = new_budget_graph(ctx, encoder_budget(hp), "medasr encoder: ggml_new_graph_custom failed");
  if (g.graph == nullptr) return g;
  // This pulls in the whole encoder; the second call then adds only the transposed copy.
  ggml_build_forward_expand(g.graph, g.logits_raw);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

}  // namespace transcribe::medasr
