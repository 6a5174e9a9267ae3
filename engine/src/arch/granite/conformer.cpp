/*
 * Builds the ggml graph of a conformer layer whose attention stays inside fixed blocks of frames,
 * and prepares the weights and host arrays that graph needs. At load time bind_conformer_layers
 * fills the weight slots, and fuse_batch_norm must follow, because the convolution reads only the
 * folded scale and shift. For a run, stack_features turns samples into encoder input rows, while
 * position_rows and block_mask compute values in the layout that the attention expects of its
 * pos_rows and mask tensors. conformer_layer then chains the two feed-forward steps, the attention
 * and the convolution; the graph functions only add nodes and compute nothing themselves.
 */
#include "arch/granite/conformer.hpp"

#include "conformer/conformer.hpp"
#include "family_loading.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>

namespace transcribe {

// The initialiser is positional, so the order of the slots here has to follow the field order of
// BlockAttnWeights.
BlockAttnWeights block_attn_weights(const GraniteConformerLayer& layer) {
  return BlockAttnWeights{layer[kGcNormAttnW], layer[kGcNormAttnB], layer[kGcAttnQW],  layer[kGcAttnKvW],
                          layer[kGcRelPosEmb], layer[kGcAttnOutW], layer[kGcAttnOutB]};
}

namespace granite_conformer {

// Pads the T frames to n_blocks * block and folds the blocks into the batch dimension, so a frame
// attends only to frames of its own block. With T = 450 and blocks of 200, three blocks make 600
// rows and zero_pad must supply 150. The result has T frames again and no residual;
// conformer_layer adds that. Returns null if padding is needed but zero_pad is null.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* mask,
                             const BlockAttnWeights& w, int n_heads, int head_dim, int block, int n_blocks, int T,
                             float eps, ggml_tensor* pos_rows) {
  const int64_t c = block, n = n_blocks, H = n_heads, hd = head_dim;
  const int64_t B = x->ne[2];
  const int64_t padded = n * c;
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));

  ggml_tensor* y = ggml_norm(ctx, x, eps);
  y = ggml_mul(ctx, y, w.norm_w);
  if (w.norm_b != nullptr) y = ggml_add(ctx, y, w.norm_b);
  if (padded > T) {
    if (zero_pad == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
      return nullptr;
    }
    // Padding frames stay exact zeros: the projections have no bias, so
    // their keys and values are zero too.
    y = ggml_concat(ctx, y, zero_pad, 1);
  }

  ggml_tensor* q = graph::linear(ctx, y, w.q_w, nullptr);    // [H*hd, n*c, B]
  ggml_tensor* kv = graph::linear(ctx, y, w.kv_w, nullptr);  // [2*H*hd, n*c, B]
  const size_t es = ggml_element_size(kv);
  // [hd, H, c, n*B] -> [hd, c, H, n*B]: per block and head, c positions.
  auto heads = [&](ggml_tensor* t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); };
  ggml_tensor* q4 = heads(ggml_reshape_4d(ctx, q, hd, H, c, n * B));
  // A row of kv holds the keys of all heads and then the values, so the value view starts H * hd
  // elements later. Stepping by c rows in the last dimension moves to the next block.
  ggml_tensor* k4 = heads(ggml_view_4d(ctx, kv, hd, H, c, n * B, hd * es, kv->nb[1], c * kv->nb[1], 0));
  ggml_tensor* v4 = ggml_view_4d(ctx, kv, hd, H, c, n * B, hd * es, kv->nb[1], c * kv->nb[1], H * hd * es);

  ggml_tensor* content = activation_mul_mat(ctx, k4, q4, w.out_w);  // [c keys, c queries, H, n*B]

  // Position scores against 2c - 1 gathered table rows, then the relative
  // shift that turns P'[p, i] into P[j, i] = P'[(c - 1) + j - i, i].
  ggml_tensor* rel = ggml_get_rows(ctx, w.rel_pos, pos_rows);  // [hd, 2c - 1]
  if (rel->type != GGML_TYPE_F32) rel = ggml_cast(ctx, rel, GGML_TYPE_F32);
  ggml_tensor* pos = activation_mul_mat(ctx, rel, q4, w.out_w);  // [2c - 1, c, H, n*B]
  // After the shift, query i and key j meet the table row for the offset i - j, given the
  // descending order that position_rows produces. Only the first c of the 2c - 1 columns are valid
  // key positions, hence the view below.
  ggml_tensor* shifted = shaw_rel_shift(ctx, pos);
  ggml_tensor* pos_kept = ggml_view_4d(ctx, shifted, c, c, H, n * B, shifted->nb[1], shifted->nb[2],
                                       shifted->nb[3], 0);

  ggml_tensor* scores = ggml_scale(ctx, ggml_add(ctx, content, pos_kept), scale);
  // The mask has one c by c slice per block and size 1 in the head dimension, so it broadcasts
  // over the heads. It has to be added before the soft-max, where minus infinity becomes a weight
  // of zero.
  scores = ggml_add(ctx, scores, ggml_reshape_4d(ctx, mask, c, c, 1, n * B));
  ggml_tensor* probs = ggml_soft_max(ctx, scores);

  // o[d, i] = sum_j v[d, j] probs[j, i].
  ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v4, 1, 2, 0, 3));  // [c, hd, H, n*B]
  // ggml_mul_mat sums over the first dimension of both operands, which is why the values were
  // transposed to put the c keys first.
  ggml_tensor* o = activation_mul_mat(ctx, v_t, probs, w.out_w);          // [hd, c, H, n*B]
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                   // [hd, H, c, n*B]
  o = ggml_reshape_3d(ctx, o, H * hd, padded, B);
  // Drops the padding rows. The copy is needed because a view of T rows in a batch leaves gaps
  // between the utterances.
  if (padded > T) o = ggml_cont(ctx, ggml_view_3d(ctx, o, H * hd, T, B, o->nb[1], o->nb[2], 0));
  return graph::linear(ctx, o, w.out_w, w.out_b);
}

}  // namespace granite_conformer

namespace granite {

// Table rows for the offsets c - 1 down to -(c - 1), with m as the row of offset 0. For c = 3 and
// m = 512 they are 514, 513, 512, 511, 510; query 2 and key 0 then read index (3 - 1) + 0 - 2 = 0,
// row 514, which is offset +2. The offsets never reach the clamp limits, and c = 0 gives an empty
// list.
std::vector<int32_t> position_rows(int32_t c, int32_t m) {
  std::vector<int32_t> rows(static_cast<size_t>(std::max(0, 2 * c - 1)));
  for (int32_t j = 0; j < 2 * c - 1; ++j) rows[static_cast<size_t>(j)] = m + std::clamp(c - 1 - j, -c, c);
  return rows;
}

// Masks the keys from r on in a block with r real frames: for c = 4 and r = 2 each query row is 0,
// 0, -inf, -inf. Padded queries get the same row, so their soft-max still has finite entries. A
// full block needs no mask, and r <= 0 also returns zeros, since a row of only -inf would make the
// soft-max NaN.
std::vector<float> last_block_mask(int32_t c, int32_t r) {
  std::vector<float> mask(static_cast<size_t>(c) * static_cast<size_t>(c), 0.0f);
  if (r <= 0 || r >= c) return mask;
  for (int32_t i = 0; i < c; ++i)
    for (int32_t j = r; j < c; ++j) mask[static_cast<size_t>(i) * c + j] = -std::numeric_limits<float>::infinity();
  return mask;
}

// Only the last block of an utterance can hold padding, so the other slices stay zero. For T =
// 450, c = 200 and 3 blocks, the last has 450 - 400 = 50 real frames; with a batch of 2 the slices
// 2 and 5 are filled. One T serves the whole batch, and n_blocks must be at least 1.
std::vector<float> block_mask(int32_t c, int32_t n_blocks, int32_t T, int32_t batch) {
  const size_t slice = static_cast<size_t>(c) * static_cast<size_t>(c);
  std::vector<float> mask(slice * static_cast<size_t>(n_blocks) * static_cast<size_t>(batch), 0.0f);
  const std::vector<float> last = last_block_mask(c, T - c * (n_blocks - 1));
  for (int32_t b = 0; b < batch; ++b)
    std::copy(last.begin(), last.end(), mask.begin() + static_cast<std::ptrdiff_t>(slice * (b * n_blocks + n_blocks - 1)));
  return mask;
}

// Returns the convolution branch without its residual. The input is [D, T, B]; the data is turned
// to time-first for the depthwise step and back again for the last projection.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteConformerLayer& L, ggml_tensor* bn_scale,
                         ggml_tensor* bn_shift, const ConformerGeometry& g) {
  const int64_t D = x->ne[0], T = x->ne[1], B = x->ne[2], I = g.inner;
  ggml_tensor* y = ggml_norm(ctx, x, g.eps);
  y = ggml_add(ctx, ggml_mul(ctx, y, L[kGcNormConvW]), L[kGcNormConvB]);
  // The pointwise kernels have width 1, so reshaping [1, D, 2I] to a matrix turns the convolution
  // into a plain matrix product.
  ggml_tensor* z = graph::linear(ctx, y, ggml_reshape_2d(ctx, L[kGcPw1W], D, 2 * I), L[kGcPw1B]);  // [2I, T, B]
  ggml_tensor* a = ggml_view_3d(ctx, z, I, T, B, z->nb[1], z->nb[2], 0);
  ggml_tensor* gate = ggml_view_3d(ctx, z, I, T, B, z->nb[1], z->nb[2], I * ggml_element_size(z));
  ggml_tensor* glu = ggml_mul(ctx, a, ggml_sigmoid(ctx, gate));               // [I, T, B]
  ggml_tensor* seq = ggml_cont(ctx, ggml_permute(ctx, glu, 1, 0, 2, 3));      // [T, I, B]
  // Keeps the length at T for an odd kernel: 15 gives a pad of 7 and T + 14 - 15 + 1 = T. An even
  // kernel would lose a frame, and the residual add in conformer_layer would no longer fit.
  const int pad = (g.kernel - 1) / 2;
  ggml_tensor* dw = nullptr;
  if (g.direct_depthwise) {
    ggml_tensor* k4 = ggml_reshape_4d(ctx, L[kGcDwW], g.kernel, 1, 1, I);
    ggml_tensor* x4 = ggml_reshape_4d(ctx, seq, T, 1, I, B);
    dw = conv_depthwise_f32(ctx, k4, x4, 1, 1, pad, 0, 1, 1);  // [T, 1, I, B]
    dw = ggml_reshape_3d(ctx, dw, dw->ne[0], I, B);
  } else if (B == 1) {
    dw = conv1d_im2col_f32(ctx, L[kGcDwW], seq, 1, pad, 1);
  } else {
    // The shared helper takes the direct kernel for a batch; keep the
    // im2col product per utterance so both options stay distinct.
    ggml_tensor* parts = nullptr;
    for (int64_t b = 0; b < B; ++b) {
      ggml_tensor* one = ggml_view_3d(ctx, seq, T, I, 1, seq->nb[1], seq->nb[2], b * seq->nb[2]);
      ggml_tensor* r = conv1d_im2col_f32(ctx, L[kGcDwW], ggml_cont(ctx, one), 1, pad, 1);
      parts = parts == nullptr ? r : ggml_concat(ctx, parts, r, 2);
    }
    dw = parts;
  }
  // Stands in for the batch norm; bn_scale and bn_shift are null until fuse_batch_norm has run.
  dw = channel_affine(ctx, dw, bn_scale, bn_shift);
  dw = ggml_silu(ctx, dw);
  ggml_tensor* back = ggml_cont(ctx, ggml_permute(ctx, dw, 1, 0, 2, 3));  // [I, T, B]
  return graph::linear(ctx, back, ggml_reshape_2d(ctx, L[kGcPw2W], I, D), L[kGcPw2B]);
}

// The attention and convolution branches are added to their inputs here, while the result of
// ffn_block is taken as the next state as it is. A null from the attention is passed up, so the
// caller has to check. stages, if given, receives the five intermediate tensors and is left
// untouched on failure.
ggml_tensor* conformer_layer(ggml_context* ctx, ggml_tensor* x, const GraniteConformerLayer& L,
                             const ConformerGeometry& g, ggml_tensor* zero_pad, ggml_tensor* mask,
                             ggml_tensor* pos_rows, ConformerStages* stages) {
  ggml_tensor* h1 = ffn_block(ctx, x, L[kGcNormFf1W], L[kGcNormFf1B], L[kGcFf1UpW], L[kGcFf1UpB], L[kGcFf1DownW],
                              L[kGcFf1DownB]);
  ggml_tensor* a = granite_conformer::shaw_block_attn(ctx, h1, zero_pad, mask, block_attn_weights(L), g.n_heads,
                                                      g.head_dim, g.context, g.n_blocks, g.T, g.eps, pos_rows);
  if (a == nullptr) return nullptr;
  ggml_tensor* h2 = ggml_add(ctx, h1, a);
  ggml_tensor* h3 = ggml_add(ctx, h2, conv_module(ctx, h2, L, L[kGcBnScale], L[kGcBnShift], g));
  ggml_tensor* h4 = ffn_block(ctx, h3, L[kGcNormFf2W], L[kGcNormFf2B], L[kGcFf2UpW], L[kGcFf2UpB], L[kGcFf2DownW],
                              L[kGcFf2DownB]);
  ggml_tensor* out = ggml_norm(ctx, h4, g.eps);
  out = ggml_mul(ctx, out, L[kGcNormPostW]);
  if (L[kGcNormPostB] != nullptr) out = ggml_add(ctx, out, L[kGcNormPostB]);
  if (stages != nullptr) *stages = ConformerStages{h1, h2, h3, h4, out};
  return out;
}

// Clears both pointers, so a second call does nothing. The scale and shift slots of the layers
// point into this context and dangle afterwards unless they are reset or refilled.
void FoldedBatchNorm::release() {
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
  buffer = nullptr;
  ctx = nullptr;
}

// Looks up the tensors of every layer by name, checked against the listed types and shape. A
// module and its part are joined by module_separator: with '_' the query weight of layer 0 is
// enc.blocks.0.attn_q.weight, with '.' it is enc.blocks.0.attn.q.weight. The first tensor that
// fails to bind ends the call, with the remaining slots still null.
transcribe_status bind_conformer_layers(const ggml_context* weights, const char* family, char module_separator,
                                        const ConformerLayerShape& shape, int32_t n_layers,
                                        std::vector<GraniteConformerLayer>& layers) {
  struct LayerTensor {
    int slot;
    const char* module;  // null for the norms
    const char* part;
    std::span<const ggml_type> types;
    // Only the first rank entries count; the others are zero and are cut off by the span passed to
    // the binder.
    std::array<int64_t, 3> ne;
    size_t rank;
  };
  const std::span<const ggml_type> M = kMatrixTypes, K = kKernelTypes, V = kVectorTypes;
  const int64_t D = shape.hidden, A = shape.attn_width, F = shape.ffn, I = shape.inner;
  // Shapes are in ggml order with the input width first, so {D, F} maps D values to F. The folded
  // batch-norm slots aren't listed because they don't come from the file.
  const LayerTensor table[] = {
      {kGcNormFf1W, nullptr, "norm_ff1.weight", V, {D}, 1},
      {kGcNormFf1B, nullptr, "norm_ff1.bias", V, {D}, 1},
      {kGcFf1UpW, "ff1", "up.weight", M, {D, F}, 2},
      {kGcFf1UpB, "ff1", "up.bias", V, {F}, 1},
      {kGcFf1DownW, "ff1", "down.weight", M, {F, D}, 2},
      {kGcFf1DownB, "ff1", "down.bias", V, {D}, 1},
      {kGcNormAttnW, nullptr, "norm_attn.weight", V, {D}, 1},
      {kGcNormAttnB, nullptr, "norm_attn.bias", V, {D}, 1},
      {kGcAttnQW, "attn", "q.weight", M, {D, A}, 2},
      {kGcAttnKvW, "attn", "kv.weight", M, {D, 2 * A}, 2},
      {kGcAttnOutW, "attn", "out.weight", M, {A, D}, 2},
      {kGcAttnOutB, "attn", "out.bias", V, {D}, 1},
      {kGcRelPosEmb, "attn", "rel_pos_emb.weight", M, {shape.head_dim, 2 * shape.max_pos_emb + 1}, 2},
      {kGcNormConvW, nullptr, "norm_conv.weight", V, {D}, 1},
      {kGcNormConvB, nullptr, "norm_conv.bias", V, {D}, 1},
      {kGcPw1W, "conv", "pointwise1.weight", K, {1, D, 2 * I}, 3},
      {kGcPw1B, "conv", "pointwise1.bias", V, {2 * I}, 1},
      {kGcDwW, "conv", "depthwise.weight", K, {shape.kernel, 1, I}, 3},
      {kGcBnW, "conv", "bn.weight", V, {I}, 1},
      {kGcBnB, "conv", "bn.bias", V, {I}, 1},
      {kGcBnMean, "conv", "bn.running_mean", V, {I}, 1},
      {kGcBnVar, "conv", "bn.running_var", V, {I}, 1},
      {kGcPw2W, "conv", "pointwise2.weight", K, {1, I, D}, 3},
      {kGcPw2B, "conv", "pointwise2.bias", V, {D}, 1},
      {kGcNormFf2W, nullptr, "norm_ff2.weight", V, {D}, 1},
      {kGcNormFf2B, nullptr, "norm_ff2.bias", V, {D}, 1},
      {kGcFf2UpW, "ff2", "up.weight", M, {D, F}, 2},
      {kGcFf2UpB, "ff2", "up.bias", V, {F}, 1},
      {kGcFf2DownW, "ff2", "down.weight", M, {F, D}, 2},
      {kGcFf2DownB, "ff2", "down.bias", V, {D}, 1},
      {kGcNormPostW, nullptr, "norm_post.weight", V, {D}, 1},
      {kGcNormPostB, nullptr, "norm_post.bias", V, {D}, 1},
  };
  layers.assign(static_cast<size_t>(n_layers), GraniteConformerLayer{});
  TensorBinder bind(weights, family);
  char name[128];
  for (int l = 0; l < n_layers; ++l) {
    for (const LayerTensor& t : table) {
      if (t.module == nullptr)
        std::snprintf(name, sizeof name, "enc.blocks.%d.%s", l, t.part);
      else
        std::snprintf(name, sizeof name, "enc.blocks.%d.%s%c%s", l, t.module, module_separator, t.part);
      ggml_tensor*& slot = layers[static_cast<size_t>(l)].slot[static_cast<size_t>(t.slot)];
      if (bind(slot, name, t.types, std::span<const int64_t>(t.ne.data(), t.rank)) == nullptr) return bind.status();
    }
  }
  return TRANSCRIBE_OK;
}

// Folds inference batch norm, gamma * (x - mean) / sqrt(var + eps) + beta, into x * scale + shift.
// With gamma 2, mean 3, var 4 and beta 1, scale is about 1 and shift about -2, so x = 5 gives 3
// either way. The new tensors belong to storage, which has to outlive the use of the layers.
transcribe_status fuse_batch_norm(std::vector<GraniteConformerLayer>& layers, int32_t inner, ggml_backend_t backend,
                                  FoldedBatchNorm& storage, const char* family) {
  // Returns before the release, so an empty list leaves earlier contents of storage in place.
  if (layers.empty()) return TRANSCRIBE_OK;
  storage.release();
  storage.ctx = new_tensor_context(2 * layers.size(), 0, true, nullptr);
  if (storage.ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: BatchNorm-fusion context allocation failed — out of memory.", family);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  for (GraniteConformerLayer& L : layers) {
    L.slot[kGcBnScale] = ggml_new_tensor_1d(storage.ctx, GGML_TYPE_F32, inner);
    L.slot[kGcBnShift] = ggml_new_tensor_1d(storage.ctx, GGML_TYPE_F32, inner);
  }
  // The tensors get their memory only here, so no value can be written before this succeeds. A
  // null backend takes the same path as a failed allocation.
  storage.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(storage.ctx, backend) : nullptr;
  if (storage.buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: BatchNorm-fusion buffer allocation failed — out of memory.", family);
    // The slots are cleared first, because the release frees the tensors they point to.
    for (GraniteConformerLayer& L : layers) L.slot[kGcBnScale] = L.slot[kGcBnShift] = nullptr;
    storage.release();
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const size_t n = static_cast<size_t>(inner);
  std::vector<float> gamma(n), beta(n), mean(n), var(n), scale(n), shift(n);
  for (GraniteConformerLayer& L : layers) {
    // The bytes are read straight into floats, so the four source tensors must be F32 with inner
    // entries.
    ggml_backend_tensor_get(L[kGcBnW], gamma.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(L[kGcBnB], beta.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(L[kGcBnMean], mean.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(L[kGcBnVar], var.data(), 0, n * sizeof(float));
    for (size_t i = 0; i < n; ++i) {
      // The small constant keeps the division finite for a channel with zero variance. The shift
      // below uses this scale, so the order matters.
      scale[i] = gamma[i] / std::sqrt(var[i] + 1e-5f);
      shift[i] = beta[i] - mean[i] * scale[i];
    }
    ggml_backend_tensor_set(L[kGcBnScale], scale.data(), 0, n * sizeof(float));
    ggml_backend_tensor_set(L[kGcBnShift], shift.data(), 0, n * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

// Joins neighbouring mel frames in pairs, giving rows of 2 * n_mels values at half the frame rate.
// T is written only on success.
transcribe_status stack_features(const MelFrontend& frontend, const float* pcm, int64_t n_samples, int n_threads,
                                 std::vector<float>& out, int32_t* T, const char* family) {
  if (pcm == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int n_mels = 0, n_frames = 0;
  const transcribe_status st =
      frontend.compute(pcm, static_cast<uint64_t>(n_samples), mel, &n_mels, &n_frames, n_threads);
  if (st != TRANSCRIBE_OK) return st;
  if (n_mels <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // An odd last frame is dropped: 7 frames give 3 pairs. A single frame gives none and is refused
  // as an invalid argument.
  n_frames -= n_frames % 2;
  const int32_t pairs = n_frames / 2;
  if (pairs <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The mel buffer holds one run of frames per bin, which may be longer than the frame count, so
  // the step between bins comes from the buffer size.
  const int64_t stride = static_cast<int64_t>(mel.size()) / n_mels;
  if (stride <= 0 || stride < n_frames) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", family,
                   static_cast<int>(stride), n_frames);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  out.assign(static_cast<size_t>(pairs) * 2 * static_cast<size_t>(n_mels), 0.0f);
  for (int32_t t = 0; t < pairs; ++t) {
    float* row = out.data() + static_cast<size_t>(t) * 2 * n_mels;
    for (int m = 0; m < n_mels; ++m) {
      // Transposes from bin-first to frame-first. With 80 bins, row 3 takes frame 6 in entries 0
      // to 79 and frame 7 in entries 80 to 159.
      row[m] = mel[static_cast<size_t>(m) * stride + 2 * t];
      row[n_mels + m] = mel[static_cast<size_t>(m) * stride + 2 * t + 1];
    }
  }
  *T = pairs;
  return TRANSCRIBE_OK;
}

}  // namespace granite
}  // namespace transcribe
