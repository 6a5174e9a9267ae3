// The MOSS audio encoder (two convolutions, learned positions, pre-norm
// transformer blocks, a final layer norm) and the adaptor that merges
// consecutive encoder frames into decoder embeddings.
#include "arch/moss/moss.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <cmath>
#include <cstdio>

namespace transcribe::moss {
namespace {

// Builds two separate graphs: one from mel frames to encoder states, and one from trimmed encoder
// states to decoder-width rows. The first halves the frame count in its second convolution, adds
// positions and runs the attention blocks. The second joins neighbouring frames, so its input
// length must be a multiple of the merge size. Its input is a fresh tensor, which leaves the
// caller to carry the states across and choose how many frames to keep. Both results hold a graph
// only if every step succeeded.
constexpr size_t kEncoderNodes = 8192;
constexpr size_t kAdaptorNodes = 2048;

}  // namespace

// build_encoder_graph sizes its graph with this count, while encoder_budget passes the same
// constants for the memory. Change them together.
int64_t encoder_graph_nodes(int64_t blocks) noexcept {
  return graph_node_budget(static_cast<int64_t>(kEncoderNodes), blocks, kNodesPerLayer, kFixedNodes);
}

GraphBudget encoder_budget(const MossWeights& w) noexcept {
  return graph_budget(static_cast<int64_t>(kEncoderNodes), static_cast<int64_t>(w.enc_blocks.size()),
                      kNodesPerLayer, kFixedNodes, size_t{16} << 20);
}

GraphBudget adaptor_budget() noexcept { return fixed_graph_budget(static_cast<int64_t>(kAdaptorNodes), size_t{16} << 20); }

// Full self-attention without a mask: each frame sees the whole input. The three branches differ
// in how they compute it but all leave [hd, H, T], which the last line folds back to [D, T] before
// the output projection.
ggml_tensor* encoder_self_attention(ggml_context* ctx, ggml_tensor* h, const MossEncoderBlock& b, int32_t n_heads,
                                    int32_t d_model, bool use_flash) {
  const int64_t D = d_model;
  const int64_t H = n_heads;
  // d_model must be a multiple of n_heads for the reshape to fit. With 1280 and 20 heads, for
  // example, hd is 64 and the scale is 1/8.
  const int64_t hd = D / H;
  const int64_t T = h->ne[1];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  auto heads = [&](ggml_tensor* w, ggml_tensor* bias) {
    return ggml_permute(ctx, ggml_reshape_3d(ctx, graph::linear(ctx, h, w, bias), hd, H, T), 0, 2, 1, 3);  // [hd, T, H]
  };
  ggml_tensor* q = ggml_cont(ctx, heads(b.q_w, b.q_b));
  // The key projection has no bias, unlike query, value and output.
  ggml_tensor* k = ggml_cont(ctx, heads(b.k_w, nullptr));
  // Left as a permuted view because the branches need different layouts: flash attention makes it
  // contiguous as it is, while the plain path first swaps its axes.
  ggml_tensor* v = heads(b.v_w, b.v_b);
  ggml_tensor* a = nullptr;
  // Both tests must pass for the processor path; otherwise the flash path falls through to ggml's
  // own operator.
  if (use_flash && processor_attention_applies(b.q_w, T) && processor_attention_fits(q, k, v, nullptr)) {
    a = processor_attention(ctx, q, k, v, nullptr, scale);  // [hd, H, T]
  } else if (use_flash) {
    a = ggml_flash_attn_ext(ctx, q, k, ggml_cont(ctx, v), nullptr, scale, 0.0f, 0.0f);  // [hd, H, T]
    accumulate_f32(a);
  } else {
    // k against q gives one score per key and query, and the softmax runs over the keys.
    // Multiplying by the transposed values then yields [hd, T, H], which the permute turns into
    // the common layout.
    ggml_tensor* p = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f);  // [T, T, H]
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                       // [T, hd, H]
    a = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, p), 0, 2, 1, 3));              // [hd, H, T]
  }
  return graph::linear(ctx, ggml_reshape_2d(ctx, a, D, T), b.out_w, b.out_b);
}

MossEncoderGraph build_encoder_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp,
                                     int32_t n_mel_frames, bool use_flash) {
  MossEncoderGraph g;
  // The second convolution has stride 2, so an odd frame count would not give exactly n_mel_frames
  // / 2 states. 3000 mel frames become 1500.
  if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
    transcribe_log(kLogError, "moss encoder: invalid n_mel_frames=%d", n_mel_frames);
    return g;
  }
  const int32_t T = n_mel_frames / 2;
  // Positions are learned, so there is no row to add for a frame beyond the table.
  if (T > hp.enc_max_source_positions) {
    transcribe_log(kLogError, "moss encoder: T_enc=%d exceeds max_source_positions=%d", T,
                   hp.enc_max_source_positions);
    return g;
  }
  const int64_t D = hp.enc_d_model;
  g.mel_in = graph::graph_input(ctx, GGML_TYPE_F32, {n_mel_frames, hp.enc_num_mel_bins}, "enc.mel.in");
  ggml_tensor* x = conv1d_im2col(ctx, w.conv0_w, g.mel_in, 1, 1, 1);  // [frames, D]
  // The bias is reshaped to [1, D] because the convolution output has frames first; it then
  // broadcasts along time.
  x = gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv0_b, 1, D, 1, 1)), w.conv0_w);
  x = conv1d_im2col(ctx, w.conv1_w, x, 2, 1, 1);  // [T, D]
  x = gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv1_b, 1, D, 1, 1)), w.conv1_w);
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [D, T]
  // A shorter input takes the first T rows of the table through a view, and a full-length one uses
  // the table directly.
  ggml_tensor* pos = T == hp.enc_max_source_positions ? w.pos_emb
                                                       : ggml_view_2d(ctx, w.pos_emb, D, T, w.pos_emb->nb[1], 0);
  x = graph::tap(ggml_add(ctx, x, pos), "enc.pos_add.out");
  g.pos_add_out = x;
  const int n_layers = static_cast<int>(w.enc_blocks.size());
  for (int i = 0; i < n_layers; ++i) {
    const MossEncoderBlock& b = w.enc_blocks[static_cast<size_t>(i)];
    // h is the normalised copy and x the untouched residual. Each sublayer reads h and adds its
    // output to x.
    ggml_tensor* h = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    x = ggml_add(ctx, x, encoder_self_attention(ctx, h, b, hp.enc_n_heads, hp.enc_d_model, use_flash));
    h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    h = graph::linear(ctx, gelu_erf(ctx, graph::linear(ctx, h, b.fc1_w, b.fc1_b), b.fc1_w), b.fc2_w, b.fc2_b);
    x = ggml_add(ctx, x, h);
    // With a single block only block_first_out is set, which is why the taps are tested for null
    // below.
    if (i == 0 || i == n_layers - 1) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      graph::tap(x, name);
      if (i == 0)
        g.block_first_out = x;
      else
        g.block_last_out = x;
    }
  }
  x = graph::tap(layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "enc.ln_post.out");
  ggml_set_output(x);
  g.out = g.ln_post_out = x;
  const GraphBudget budget = fixed_graph_budget(encoder_graph_nodes(static_cast<int64_t>(w.enc_blocks.size())));
  ggml_cgraph* gf = graph::new_named_graph(ctx, budget, kFamily, "encoder");
  // The tensors in g are already set at this point, so a caller must judge success by g.graph and
  // not by g.out.
  if (gf == nullptr) return g;
  ggml_build_forward_expand(gf, g.out);
  for (ggml_tensor* t : {g.pos_add_out, g.block_first_out, g.block_last_out})
    if (t != nullptr) ggml_build_forward_expand(gf, t);
  g.graph = gf;
  return g;
}

MossAdaptorGraph build_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t T_trim) {
  MossAdaptorGraph g;
  const int32_t merge = hp.audio_merge_size;
  if (ctx == nullptr || T_trim < 1 || merge < 1 || T_trim % merge != 0) {
    transcribe_log(kLogError, "moss adaptor: invalid T_trim=%d (merge=%d)", T_trim, merge);
    return g;
  }
  // Each output row covers merge input frames: with a merge of 4, 100 frames become 25 rows.
  g.n_out = T_trim / merge;
  const int64_t D = hp.enc_d_model;
  g.merge_in = graph::graph_input(ctx, GGML_TYPE_F32, {D, T_trim}, "enc.merge.in");
  // Consecutive frames lie back to back: the merge is a reshape.
  ggml_tensor* x = graph::tap(ggml_cont(ctx, ggml_reshape_2d(ctx, g.merge_in, D * merge, g.n_out)), "enc.merge.out");
  g.merge_out = x;
  ggml_tensor* h = ggml_silu(ctx, graph::linear(ctx, x, w.adaptor_fc1_w, w.adaptor_fc1_b));
  h = graph::linear(ctx, h, w.adaptor_fc2_w, w.adaptor_fc2_b);
  // Takes its epsilon from the decoder's RMS norm setting. The bias is optional, so the norm gets
  // none and the next line adds it when present.
  h = layer_norm(ctx, h, w.adaptor_norm_w, nullptr, hp.dec_rms_norm_eps);
  if (w.adaptor_norm_b != nullptr) h = ggml_add(ctx, h, w.adaptor_norm_b);
  h = graph::tap(h, "enc.adaptor.out");
  ggml_set_output(h);
  g.out = g.adaptor_out = h;
  ggml_cgraph* gf = graph::new_named_graph(ctx, fixed_graph_budget(kAdaptorNodes), kFamily, "adaptor");
  if (gf == nullptr) return g;
  ggml_build_forward_expand(gf, g.out);
  // merge_out is made a root of its own next to the output, so the merged frames are part of the
  // graph in their own right.
  ggml_build_forward_expand(gf, g.merge_out);
  g.graph = gf;
  return g;
}

}  // namespace transcribe::moss
