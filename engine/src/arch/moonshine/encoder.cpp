// The Moonshine encoder graph: the convolution stem over raw samples with
// its whole-utterance GroupNorm, the rotary transformer layers and the
// final norm.
#include "arch/moonshine/moonshine.hpp"

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <climits>
#include <cstdio>

namespace transcribe::moonshine {
namespace {

// The products keep the accumulator the backend chooses for the weight's type.
constexpr auto kProductPrecision = graph::MatmulPrecision::kWeightType;

// One stem convolution after the first: [C_in, L] frames -> [C_out, L'].
ggml_tensor* stem_conv(ggml_context* ctx, ggml_tensor* frames, ggml_tensor* kernel, ggml_tensor* bias, int stride) {
  // The convolution runs along the first dimension, so time has to come first. A transpose alone
  // is a strided view; the copy packs it.
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, frames));  // [L, C_in]
  x = conv1d_im2col(ctx, kernel, x, stride, 0, 1);                // [L', C_out]
  // Reshaped to [1, C_out], the bias adds one value per channel to every output frame.
  if (bias != nullptr) x = ggml_add(ctx, x, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
  x = gelu_erf(ctx, x, kernel);
  return ggml_cont(ctx, ggml_transpose(ctx, x));  // [C_out, L']
}

}  // namespace

// Applies the length rule of an unpadded convolution three times. With kernels 127, 7, 3 and
// strides 64, 3, 2, 16000 samples give 249, then 81, then 40 frames. Zero means the settings are
// unusable or the input is too short or too long. The result must agree with the padding 0 and
// dilation 1 used in the graph, since it sizes the position input.
int32_t encoder_frames(const Hparams& hp, int64_t n) {
  if (hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) return 0;
  int64_t len = n;
  for (int i = 0; i < 3; ++i) {
    const int64_t k = hp.conv_kernel_sizes[static_cast<size_t>(i)];
    const int64_t s = hp.conv_strides[static_cast<size_t>(i)];
    // The length test comes before the division because a small negative difference truncates to
    // 0: with length 2, kernel 3 and stride 2 it would count one frame where none fits.
    if (k < 1 || s < 1 || len < k) return 0;
    const int64_t q = (len - k) / s;
    // The limit leaves room for the added 1, so the length still fits 32 bits.
    if (q > INT32_MAX - 1) return 0;
    len = q + 1;
  }
  return static_cast<int32_t>(len);
}

ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* q,
                               ggml_tensor* k, ggml_tensor* v, ggml_tensor* out, const Hparams& hp, int h, int d,
                               bool flash) {
  const int hd = d / h;
  const int64_t T = x->ne[1];
  ggml_tensor* Q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, q, x), hd, h, T);
  ggml_tensor* K = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, k, x), hd, h, T);
  ggml_tensor* V = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, v, x), hd, h, T);
  // Rotation comes before the permute because the rope expects the frames in the third dimension.
  // The values stay unrotated.
  Q = rotate(ctx, Q, positions, hd, hp.partial_rotary_factor, hp.rope_theta);
  K = rotate(ctx, K, positions, hd, hp.partial_rotary_factor, hp.rope_theta);
  Q = ggml_permute(ctx, Q, 0, 2, 1, 3);  // [hd, T, h]
  K = ggml_permute(ctx, K, 0, 2, 1, 3);
  V = ggml_permute(ctx, V, 0, 2, 1, 3);
  // No mask is passed, so every frame attends to the whole utterance, later frames included.
  return attention_core(ctx, Q, K, V, nullptr, out, hd, hp.pad_head_dim_to_multiple_of, d, flash);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int n_samples, bool flash) {
  EncoderGraph r;
  if (ctx == nullptr || n_samples < 1) {
    transcribe_log(kLogError, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void*>(ctx),
                   n_samples);
    return r;
  }
  // The frame count is settled before any tensor is created, so input that is too short fails
  // early.
  const int32_t T = encoder_frames(hp, n_samples);
  if (T <= 0) {
    transcribe_log(kLogError, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
    return r;
  }
  r.T = T;
  const int d = hp.enc_d_model;
  r.audio_in = graph::graph_input(ctx, GGML_TYPE_F32, {n_samples}, "enc.audio.in");
  r.pos_ids = graph::graph_input(ctx, GGML_TYPE_I32, {T}, "enc.pos_ids");

  // The samples become a single-channel signal, [n_samples, 1].
  ggml_tensor* x = ggml_reshape_2d(ctx, r.audio_in, n_samples, 1);
  x = conv1d_im2col(ctx, w.conv0_w, x, hp.conv_strides[0], 0, 1);  // [L1, c0]
  x = ggml_tanh(ctx, x);
  r.conv1_out = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.conv1.out");  // [c0, L1]
  // One group over the whole utterance: every value of every frame.
  ggml_tensor* gn = ggml_group_norm(ctx, ggml_reshape_4d(ctx, r.conv1_out, r.conv1_out->ne[0], r.conv1_out->ne[1], 1, 1),
                                    hp.groupnorm_num_groups, hp.groupnorm_eps);
  // Back in [c0, L1], the channels come first, so a per-channel scale and shift can broadcast over
  // the frames.
  gn = ggml_reshape_2d(ctx, gn, r.conv1_out->ne[0], r.conv1_out->ne[1]);
  r.groupnorm_out = name_tensor(ggml_add(ctx, ggml_mul(ctx, gn, w.conv_norm_w), w.conv_norm_b), "enc.groupnorm.out");
  r.conv2_out = name_tensor(stem_conv(ctx, r.groupnorm_out, w.conv1_w, w.conv1_b, hp.conv_strides[1]), "enc.conv2.out");
  r.conv3_out = name_tensor(stem_conv(ctx, r.conv2_out, w.conv2_w, w.conv2_b, hp.conv_strides[2]), "enc.conv3.out");

  x = r.conv3_out;
  char name[64];
  for (size_t i = 0; i < w.enc_layers.size(); ++i) {
    const EncoderLayer& l = w.enc_layers[i];
    // Each layer normalises the input of a sublayer and adds the result to the unnormalised
    // residual, first for attention and then for the feed-forward, which has no gate here.
    ggml_tensor* x1 = ggml_add(ctx, x,
                               encoder_attention(ctx, layer_norm(ctx, x, l.norm_attn, nullptr), r.pos_ids, l.attn_q,
                                                 l.attn_k, l.attn_v, l.attn_out, hp, hp.enc_n_heads, d, flash));
    ggml_tensor* y = layer_norm(ctx, x1, l.norm_ffn, nullptr);
    y = graph::linear(ctx, gelu_erf(ctx, graph::linear(ctx, y, l.fc1_w, l.fc1_b, kProductPrecision), l.fc1_w), l.fc2_w,
                      l.fc2_b, kProductPrecision);
    x = ggml_add(ctx, x1, y);
    std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
    name_tensor(x, name);
    r.block_outs.push_back(x);
  }
  r.final_out = name_tensor(layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final");
  // Marking the output keeps its memory from being reused by later nodes, so it can be read after
  // the run.
  ggml_set_output(r.final_out);
  for (ggml_tensor* t : {r.audio_in, r.conv1_out, r.groupnorm_out, r.conv2_out, r.conv3_out}) dump_mark_output(t);
  for (ggml_tensor* t : r.block_outs) dump_mark_output(t);
  // The graph can be created last because the encoder writes no cache and needs no early nodes.
  // One expansion from the final tensor collects everything. If creation fails, the record still
  // holds its tensors but has a null graph.
  r.graph = graph::new_named_graph(ctx, encoder_budget(w.enc_layers.size()), kFamily, "encoder");
  if (r.graph != nullptr) ggml_build_forward_expand(r.graph, r.final_out);
  return r;
}

}  // namespace transcribe::moonshine
