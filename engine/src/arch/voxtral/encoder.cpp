// The Voxtral audio encoder over one log-mel window (or every window of a
// batch at once) and the projector that stacks consecutive encoder frames
// into the decoder's audio embeddings.
#include "arch/voxtral/voxtral.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace transcribe::voxtral {
namespace {

// Q, K or V of every head: [head_dim, T, heads, batch].
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int64_t hd, int64_t H) {
  // The linear result [E, T, batch] is split into heads along its first axis, then heads and time
  // trade places. The permute only changes strides, so the copy after it makes the data
  // contiguous. A 2-D x works too, as ggml reports a missing axis as size 1.
  ggml_tensor* t = ggml_reshape_4d(ctx, graph::linear(ctx, x, w, b), hd, H, x->ne[1], x->ne[2]);
  return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
}

// Bidirectional self-attention within each window of x [E, T, batch].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, int n_heads, int d_model,
                       bool use_flash) {
  const int64_t E = d_model;
  const int64_t H = n_heads;
  // The width must divide evenly by the head count, or the reshape in heads would not match: 1280
  // over 20 heads gives 64.
  const int64_t hd = E / H;
  const int64_t T = x->ne[1];
  const int64_t B = x->ne[2];
  // With a head size of 64 the scores are scaled by 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* q = heads(ctx, l.q_w, l.q_b, x, hd, H);
  // The key projection has no bias, unlike query and value.
  ggml_tensor* k = heads(ctx, l.k_w, nullptr, x, hd, H);
  ggml_tensor* v = heads(ctx, l.v_w, l.v_b, x, hd, H);
  ggml_tensor* a = nullptr;
  // All three branches must end in the same [hd, H, T, B] layout, because the reshape after them
  // merges the first two axes back into E. No mask is passed in any of them, so each frame attends
  // to its whole window.
  if (use_flash && processor_attention_applies(l.q_w, T) && processor_attention_fits(q, k, v, nullptr)) {
    a = processor_attention(ctx, q, k, v, nullptr, scale);  // [hd, H, T, B]
  } else if (use_flash) {
    a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, H, T, B]
    accumulate_f32(a);
  } else {
    // The softmax runs over the first axis, which holds the keys, and applies the scale
    // beforehand.
    ggml_tensor* scores = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f);  // [T, T, H, B]
    // ggml multiplies along the first axis of both operands, so the values need time in front to
    // be summed with the scores.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                           // [T, hd, H, B]
    a = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, scores), 0, 2, 1, 3));            // [hd, H, T, B]
  }
  // A single window comes out 2-D.
  a = B == 1 ? ggml_reshape_2d(ctx, a, E, T) : ggml_reshape_3d(ctx, a, E, T, B);
  return graph::linear(ctx, a, l.out_w, l.out_b);
}

// Mel [mels, frames, batch] (frame-major) through both convolutions and the
// positional table: [E, frames / 2, batch].
ggml_tensor* stem(ggml_context* ctx, const Weights& w, ggml_tensor* mel) {
  // The convolutions slide along the first axis, so frames have to come first.
  ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [frames, mels, batch]
  const int64_t E = w.conv0_b->ne[0];
  x = conv1d_im2col(ctx, w.conv0_w, x, 1, 1, 1);
  // Shaped [1, E], the bias broadcasts over frames and windows.
  x = gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv0_b, 1, E)), w.conv0_w);
  // Stride 2 halves the time axis, for example 3000 mel frames to 1500 encoder frames.
  x = conv1d_im2col(ctx, w.conv1_w, x, 2, 1, 1);
  x = gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv1_b, 1, E)), w.conv1_w);
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [E, T_enc, batch]
  // The table is added to every window alike. It has a fixed length, which is why both graph
  // builders refuse any other frame count.
  return ggml_add(ctx, x, w.pos_emb);
}

// Normalization comes before each sublayer, and the residual adds the unnormalized input.
ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const HParams& hp, bool use_flash) {
  ggml_tensor* h = layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
  x = ggml_add(ctx, x, attention(ctx, h, l, hp.enc_n_heads, hp.enc_d_model, use_flash));
  h = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
  h = gelu_erf(ctx, graph::linear(ctx, h, l.fc1_w, l.fc1_b), l.fc1_w);
  return ggml_add(ctx, x, graph::linear(ctx, h, l.fc2_w, l.fc2_b));
}

// Consecutive frames stacked, earliest first, then two linears with GELU.
ggml_tensor* projector(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x) {
  // Stacking is only a reshape, because the features of consecutive frames lie next to each other
  // in memory. The element count must stay equal: 1500 frames of 1280 become 375 rows of 5120,
  // four frames each.
  const int64_t T_audio = tokens_per_window(hp);
  // The reshape below requires contiguous data.
  x = ggml_cont(ctx, x);
  x = x->ne[2] == 1 ? ggml_reshape_2d(ctx, x, hp.proj_input_dim, T_audio)
                    : ggml_reshape_3d(ctx, x, hp.proj_input_dim, T_audio, x->ne[2]);
  x = gelu_erf(ctx, graph::linear(ctx, x, w.proj1_w, nullptr), w.proj1_w);
  return graph::linear(ctx, x, w.proj2_w, nullptr);
}

}  // namespace

// Opens the file-local attention to callers outside this file; the batched variant below does the
// same with flash attention always on.
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, int n_heads, int d_model,
                               bool use_flash) {
  return attention(ctx, x, l, n_heads, d_model, use_flash);
}

ggml_tensor* encoder_attention_batched(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, int n_heads,
                                       int d_model) {
  return attention(ctx, x, l, n_heads, d_model, true);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_mel_frames,
                                 bool use_flash) {
  EncoderGraph g;
  // An odd count cannot be halved exactly by the second convolution.
  if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
    transcribe_log(kLogError, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
    return g;
  }
  // The encoder takes full windows only, so the caller pads shorter audio before building.
  if (n_mel_frames / 2 != hp.max_source_positions) {
    transcribe_log(kLogError, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
                   n_mel_frames / 2, hp.max_source_positions, 2 * hp.max_source_positions);
    return g;
  }
  g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames);
  name_tensor(g.mel_in, "enc.mel.in");
  ggml_set_input(g.mel_in);
  ggml_tensor* x = stem(ctx, w, g.mel_in);
  // Fixes the shape at [width, positions]; ggml aborts here if the stem produced another element
  // count.
  x = ggml_reshape_2d(ctx, x, hp.enc_d_model, hp.max_source_positions);
  for (size_t l = 0; l < w.enc_layers.size(); ++l) {
    x = block(ctx, x, w.enc_layers[l], hp, use_flash);
    char name[48];
    std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
    name_tensor(x, name);
    dump_mark_output(x);
    // Kept so that each layer's output can be inspected after the run.
    g.block_outs.push_back(x);
  }
  x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
  name_tensor(x, "enc.out");
  dump_mark_output(x);
  g.enc_out = x;
  g.proj_out = projector(ctx, w, hp, x);
  name_tensor(g.proj_out, "proj.out");
  ggml_set_output(g.proj_out);
  ggml_cgraph* gf = graph::new_named_graph(ctx, encoder_budget(static_cast<int64_t>(w.enc_layers.size())), kFamily,
                                           "encoder");
  // The tensors are already filled in at this point, so a caller has to test graph, not proj_out,
  // to detect this failure.
  if (gf == nullptr) return g;
  ggml_build_forward_expand(gf, g.proj_out);
  // The encoder output and the block outputs already lie on the path to proj_out. ggml adds a node
  // once, so naming them again costs no extra computation.
  ggml_build_forward_expand(gf, g.enc_out);
  for (ggml_tensor* t : g.block_outs) ggml_build_forward_expand(gf, t);
  g.graph = gf;
  return g;
}

EncoderBatchedGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                int n_mel_frames, int n_chunks, bool use_flash) {
  EncoderBatchedGraph g;
  // Running without flash attention is refused here rather than ignored, since the blocks below
  // always request it.
  if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0 || n_chunks < 1 || !use_flash) {
    transcribe_log(kLogError, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
                   n_mel_frames, n_chunks, use_flash ? 1 : 0);
    return g;
  }
  if (n_mel_frames / 2 != hp.max_source_positions) {
    transcribe_log(kLogError, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", n_mel_frames / 2,
                   hp.max_source_positions);
    return g;
  }
  g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames, n_chunks);
  name_tensor(g.mel_in, "enc.mel.in.batched");
  ggml_set_input(g.mel_in);
  ggml_tensor* x = stem(ctx, w, g.mel_in);
  // Unlike the single-window builder, this one keeps no per-layer outputs; only the projector's
  // result is exposed.
  for (const EncoderLayer& l : w.enc_layers) x = block(ctx, x, l, hp, true);
  x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
  g.proj_out = projector(ctx, w, hp, x);
  // The projector returns a 2-D tensor for one window; this restores the [hidden, tokens, windows]
  // shape callers get for larger batches.
  if (n_chunks == 1) g.proj_out = ggml_reshape_3d(ctx, g.proj_out, hp.hidden_size, tokens_per_window(hp), 1);
  name_tensor(g.proj_out, "proj.out.batched");
  ggml_set_output(g.proj_out);
  ggml_cgraph* gf =
      graph::new_named_graph(ctx, encoder_batched_budget(static_cast<int64_t>(w.enc_layers.size())), kFamily,
                             "encoder(batched)");
  // Here a failure discards the tensors as well.
  if (gf == nullptr) return EncoderBatchedGraph{};
  ggml_build_forward_expand(gf, g.proj_out);
  g.graph = gf;
  return g;
}

}  // namespace transcribe::voxtral
