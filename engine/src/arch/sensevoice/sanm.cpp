/*
 * Builds the SAN-M encoder layers as ggml graph nodes: self-attention with a convolutional memory
 * beside it, then a feed-forward part, each behind a layer norm. The layer functions only describe
 * the computation; values appear when the caller computes the graph. The first layer may change
 * the row width, while the others keep it and add their input back. The binding function must have
 * filled the block's weights before a layer is built, and the position table is computed
 * separately on the host.
 */
#include "arch/sensevoice/sanm.hpp"

#include "conformer/conformer.hpp"
#include "family_loading.hpp"
#include "graph_helpers.hpp"

#include <cmath>
#include <span>

namespace transcribe {
namespace {

// W · x + b; an F16 weight accumulates in F32, and on the processor the
// product takes its blocked kernel.
ggml_tensor* affine(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return graph::linear(ctx, x, w, b);
}

// [d, T, B] -> [dh, T, H, B]
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* t, int64_t dh, int64_t H, int64_t T, int64_t B) {
  // The first copy is needed because the inputs are views with gaps between rows, which ggml
  // cannot reshape. With d = 512 and H = 4 each head gets 128 values.
  return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, t), dh, H, T, B), 0, 2, 1, 3));
}

}  // namespace

ggml_tensor* sanm_self_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& w,
                                 const SanmAttentionParams& p) {
  const int64_t d = p.d_model;
  const int64_t H = p.n_heads;
  const int64_t dh = d / H;
  ggml_tensor* qkv = affine(ctx, w.qkv_w, w.qkv_b, x);  // [3d, T, B]
  const int64_t T = qkv->ne[1];
  const int64_t B = qkv->ne[2];
  const size_t f = sizeof(float);
  // The three views share one projection: rows stay 3d floats apart and only the byte offset
  // differs. For d = 512 the offsets are 0, 2048 and 4096.
  ggml_tensor* q = ggml_view_3d(ctx, qkv, d, T, B, qkv->nb[1], qkv->nb[2], 0);
  ggml_tensor* k = ggml_view_3d(ctx, qkv, d, T, B, qkv->nb[1], qkv->nb[2], static_cast<size_t>(d) * f);
  ggml_tensor* v = ggml_view_3d(ctx, qkv, d, T, B, qkv->nb[1], qkv->nb[2], static_cast<size_t>(2 * d) * f);
  ggml_tensor* V = ggml_cont(ctx, v);

  // The memory: a depth-wise convolution of the (masked) values over time,
  // zero-padded, plus the unmasked values.
  ggml_tensor* Vm = p.conv_pad_mask != nullptr ? ggml_mul(ctx, V, p.conv_pad_mask) : V;
  // Transposed so that time is the first dimension, the one the convolution runs along.
  ggml_tensor* Vt = ggml_cont(ctx, ggml_transpose(ctx, Vm));  // [T, d, B]
  // Padding of (k - 1) / 2 on both sides keeps T rows for an odd kernel, 5 for a kernel of 11, so
  // the sum below fits.
  ggml_tensor* conv = conv1d_im2col_f32(ctx, w.fsmn_w, Vt, 1, (p.kernel_size - 1) / 2, 1);  // [T, d, B]
  ggml_tensor* memory = ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, conv)), V);

  ggml_tensor* Q = heads(ctx, q, dh, H, T, B);
  ggml_tensor* K = heads(ctx, k, dh, H, T, B);
  ggml_tensor* Vh = heads(ctx, v, dh, H, T, B);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  ggml_tensor* o = nullptr;
  // The two fused attention forms are used only without a padding mask; a mask takes the explicit
  // product below. All three branches end in the same [dh, H, T, B] layout.
  if (p.allow_flash && p.attn_pad_mask == nullptr && processor_attention_applies(w.out_w, T) &&
      processor_attention_fits(Q, K, Vh, nullptr)) {
    o = processor_attention(ctx, Q, K, Vh, nullptr, scale);  // [dh, H, T, B]
  } else if (p.allow_flash && p.attn_pad_mask == nullptr) {
    o = ggml_flash_attn_ext(ctx, Q, K, Vh, nullptr, scale, 0.0f, 0.0f);  // [dh, H, T, B]
  } else {
    ggml_tensor* s = ggml_mul_mat(ctx, K, Q);  // [T_k, T_q, H, B]
    // Added before the softmax applies its scale, so the mask values are scaled along with the
    // scores.
    if (p.attn_pad_mask != nullptr) s = ggml_add(ctx, s, p.attn_pad_mask);
    ggml_tensor* a = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
    o = ggml_permute(ctx, ggml_mul_mat(ctx, ggml_cont(ctx, ggml_permute(ctx, Vh, 1, 0, 2, 3)), a), 0, 2, 1, 3);
  }
  o = ggml_reshape_3d(ctx, ggml_cont(ctx, o), d, T, B);
  // The memory bypasses the output projection and is added to its result.
  return ggml_add(ctx, affine(ctx, w.out_w, w.out_b, o), memory);
}

ggml_tensor* sanm_feed_forward(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& w) {
  ggml_tensor* h = ggml_relu(ctx, affine(ctx, w.fc1_w, w.fc1_b, x));
  return affine(ctx, w.fc2_w, w.fc2_b, h);
}

// Has no shortcut around the attention because `x` may be W wide while the result is d wide. The
// feed-forward part keeps its shortcut.
ggml_tensor* sanm_first_layer(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& w,
                              const SanmAttentionParams& p) {
  ggml_tensor* a = sanm_self_attention(ctx, layer_norm(ctx, x, w.norm_attn_w, w.norm_attn_b, kSanmNormEps), w, p);
  return ggml_add(ctx, a, sanm_feed_forward(ctx, layer_norm(ctx, a, w.norm_ffn_w, w.norm_ffn_b, kSanmNormEps), w));
}

ggml_tensor* sanm_layer(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& w, const SanmAttentionParams& p) {
  ggml_tensor* y =
      ggml_add(ctx, x, sanm_self_attention(ctx, layer_norm(ctx, x, w.norm_attn_w, w.norm_attn_b, kSanmNormEps), w, p));
  return ggml_add(ctx, y, sanm_feed_forward(ctx, layer_norm(ctx, y, w.norm_ffn_w, w.norm_ffn_b, kSanmNormEps), w));
}

void sanm_position_encoding(std::vector<float>& out, int dim, int n_positions) {
  out.assign(dim > 0 && n_positions > 0 ? static_cast<size_t>(dim) * static_cast<size_t>(n_positions) : 0, 0.0f);
  // Widths below 4 would make half - 1 zero or negative in the step below; the table then stays
  // all zeros.
  if (dim < 4 || n_positions <= 0) return;
  const int half = dim / 2;
  // Spreads the rates evenly in the logarithm from 1 down to 1/10000. For a width of 560, half is
  // 280 and the step is about 9.2103 / 279 = 0.0330.
  const double inc = std::log(10000.0) / (half - 1);
  for (int t = 0; t < n_positions; ++t) {
    // Positions count from 1. Sines fill the first half of a row and cosines the second; an odd
    // width leaves its last column zero.
    const double pos = t + 1;
    for (int i = 0; i < half; ++i) {
      const double a = pos * std::exp(-i * inc);
      out[static_cast<size_t>(t) * dim + i] = static_cast<float>(std::sin(a));
      out[static_cast<size_t>(t) * dim + half + i] = static_cast<float>(std::cos(a));
    }
  }
}

bool sanm_bind_block(const ggml_context* ctx, const std::string& prefix, int64_t W, int64_t d, int64_t d_ff,
                     int64_t kernel_size, const char* owner, SanmBlockWeights& out) {
  const auto matrix = kMatrixTypes;
  const auto kernel = kKernelTypes;
  const auto vector = kVectorTypes;
  struct Slot {
    ggml_tensor** slot;
    std::span<const ggml_type> types;
    std::vector<int64_t> shape;
  };
  // Entry i is paired with kSanmSuffixes[i], so the two orders must agree. Only the first norm and
  // the joint projection depend on the input width W.
  const Slot slots[13] = {
      {&out.norm_attn_w, vector, {W}},      {&out.norm_attn_b, vector, {W}},
      {&out.qkv_w, matrix, {W, 3 * d}},     {&out.qkv_b, vector, {3 * d}},
      {&out.out_w, matrix, {d, d}},         {&out.out_b, vector, {d}},
      {&out.fsmn_w, kernel, {kernel_size, 1, d}},
      {&out.norm_ffn_w, vector, {d}},       {&out.norm_ffn_b, vector, {d}},
      {&out.fc1_w, matrix, {d, d_ff}},      {&out.fc1_b, vector, {d_ff}},
      {&out.fc2_w, matrix, {d_ff, d}},      {&out.fc2_b, vector, {d}},
  };
  for (int i = 0; i < 13; ++i) {
    const std::string name = prefix + kSanmSuffixes[i];
    *slots[i].slot = check_tensor(ctx, name.c_str(), slots[i].types, slots[i].shape, owner);
    // Stops at the first tensor that is refused; slots bound before it keep their pointers, so
    // `out` is complete only when the result is true.
    if (*slots[i].slot == nullptr) return false;
  }
  return true;
}

}  // namespace transcribe
