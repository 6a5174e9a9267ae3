/*
 * Builds ggml graph nodes for conformer blocks: the feed-forward step, a per-channel scale and
 * shift, the relative-position shift and depthwise convolutions. The functions only append nodes
 * to the caller's context, so numbers appear when the graph is computed. The 1-D convolution picks
 * its route by batch size and hands batches to the 2-D helper.
 */
#include "conformer/conformer.hpp"

#include "env.hpp"
#include "graph_helpers.hpp"

#include <cstring>

namespace transcribe {

ggml_tensor* ffn_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b, ggml_tensor* w1,
                       ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
  ggml_tensor* h = layer_norm(ctx, x, norm_w, norm_b);
  h = graph::linear_silu(ctx, h, w1, b1);
  // The residual input is the un-normalised x, and 0.5 gives the conformer's half-step
  // feed-forward.
  return graph::linear_residual(ctx, h, w2, b2, x, 0.5f);
}

ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
  // Shape [1, C] lets one value per channel broadcast along ne[0], so x must keep its channels in
  // ne[1].
  ggml_tensor* y = ggml_mul(ctx, x, ggml_reshape_2d(ctx, scale, 1, ggml_nelements(scale)));
  return ggml_add(ctx, y, ggml_reshape_2d(ctx, shift, 1, ggml_nelements(shift)));
}

// Shifts row i left by m - 1 - i. With n = 3, m = 2, rows a and b pad to 0 a0 a1 a2 0 b0 b1 b2;
// dropping the first m values leaves a1 a2 0 and b0 b1 b2.
ggml_tensor* shaw_rel_shift(ggml_context* ctx, ggml_tensor* x) {
  const int64_t n = x->ne[0], m = x->ne[1], a = x->ne[2], b = x->ne[3];
  ggml_tensor* padded = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);  // [n + 1, m, a, b]
  ggml_tensor* rows = ggml_reshape_4d(ctx, padded, m, n + 1, a, b);
  ggml_tensor* kept = ggml_view_4d(ctx, rows, m, n, a, b, rows->nb[1], rows->nb[2], rows->nb[3], rows->nb[1]);
  // The view skips a row in each [m, n + 1] plane, leaving gaps that ggml_cont must close before
  // the reshape.
  return ggml_reshape_4d(ctx, ggml_cont(ctx, kept), n, m, a, b);
}

ggml_tensor* conv_depthwise_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0,
                                int p1, int d0, int d1) {
  ggml_tensor* k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
  return ggml_conv_2d_dw_direct(ctx, k, x, s0, s1, p0, p1, d0, d1);
}

ggml_tensor* conv1d_im2col_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                               int dilation) {
  const int64_t K = kernel->ne[0], C = x->ne[1], B = x->ne[2], T = x->ne[0];
  if (B == 1) {
    // Each channel as its own one-channel signal: im2col [K, T', C], then
    // one dot product per output frame with that channel's taps.
    ggml_tensor* signals = ggml_reshape_3d(ctx, x, T, 1, C);
    ggml_tensor* shape = ggml_reshape_3d(ctx, kernel, K, 1, C);
    // Only the kernel's dimensions matter here; its values enter in the product below.
    ggml_tensor* cols = ggml_im2col(ctx, shape, signals, stride, 0, padding, 0, dilation, 0, false, GGML_TYPE_F32);
    ggml_tensor* taps = kernel->type == GGML_TYPE_F32 ? shape : ggml_cast(ctx, shape, GGML_TYPE_F32);
    ggml_tensor* y = ggml_mul_mat(ctx, taps, cols);  // [1, T', C]
    return ggml_reshape_3d(ctx, y, y->ne[1], C, 1);
  }
  ggml_tensor* k4 = ggml_reshape_4d(ctx, kernel, K, 1, 1, C);
  // Channels move to ne[2], where the 2-D depthwise op expects them, with time as width and a
  // height of 1.
  ggml_tensor* x4 = ggml_reshape_4d(ctx, x, T, 1, C, B);
  ggml_tensor* y = conv_depthwise_f32(ctx, k4, x4, stride, 1, padding, 0, dilation, 1);  // [T', 1, C, B]
  return ggml_reshape_3d(ctx, y, y->ne[0], C, B);
}

bool use_direct_pw_conv(const char* backend_name) {
  // A null name counts as not Vulkan, so the switch then receives true as its last argument.
  const bool vulkan = backend_name != nullptr && std::strstr(backend_name, "Vulkan") != nullptr;
  return env_switch("TRANSCRIBE_CONV_DIRECT_PW", "TRANSCRIBE_CONV_NO_DIRECT_PW", !vulkan);
}

}  // namespace transcribe
