/*
 * Builds the convolution module of a conformer block: a gated point-wise expansion, a depth-wise
 * convolution over time, a norm, SiLU and a point-wise projection back. Data enters as [C, T, B],
 * is time-major from the gate to the depth-wise convolution, and returns to channels first for the
 * last projection. Two steps first try a combined helper and fall back to separate ggml nodes when
 * it returns null. For streaming, the left context comes from a cache, and the newest frames are
 * copied out for the next call.
 */
#include "conformer/conformer.hpp"

#include "graph_helpers.hpp"
#include "log.hpp"

namespace transcribe {

namespace {

// [T, C, B] <-> [C, T, B]
ggml_tensor* swap01(ggml_context* ctx, ggml_tensor* t) { return ggml_cont(ctx, ggml_transpose(ctx, t)); }

// The shape [1, C, 1] lets ggml_add broadcast one bias per channel over time and batch.
ggml_tensor* per_channel(ggml_context* ctx, ggml_tensor* bias) {
  return ggml_reshape_3d(ctx, bias, 1, ggml_nelements(bias), 1);
}

// Point-wise convolution of [T, C_in, B] with a [C_in, C_out] weight as a
// kernel-1 convolution; [T, C_out, B].
ggml_tensor* pointwise_conv(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x_tcb) {
  ggml_tensor* kernel = ggml_reshape_3d(ctx, weight, 1, weight->ne[0], weight->ne[1]);
  ggml_tensor* y = conv1d_im2col(ctx, kernel, x_tcb, 1, 0, 1);
  return bias != nullptr ? ggml_add(ctx, y, per_channel(ctx, bias)) : y;
}

}  // namespace

ggml_tensor* conformer_conv_module(ggml_context* ctx, ggml_tensor* u, const ConformerBlockWeights& w,
                                   const ConformerBlockParams& p, ggml_tensor* residual) {
  const int64_t C = u->ne[0], B = u->ne[2];
  const int K = p.conv_kernel;
  const bool layer_norm_kind = p.conv_norm_kind == 1;
  // The kernel length must equal K, because K sets the default padding further down. The norm
  // weights required depend on conv_norm_kind.
  if (K < 1 || w.conv_pointwise1_weight == nullptr || w.conv_depthwise_weight == nullptr ||
      w.conv_pointwise2_weight == nullptr || w.conv_pointwise1_weight->ne[0] != C ||
      w.conv_pointwise1_weight->ne[1] != 2 * C || w.conv_depthwise_weight->ne[0] != K ||
      (layer_norm_kind ? w.conv_ln_weight == nullptr : (w.conv_bn_scale == nullptr || w.conv_bn_shift == nullptr))) {
    transcribe_log(kLogError, "conformer conv module: bad geometry or missing weights (C=%lld K=%d)",
                   static_cast<long long>(C), K);
    return nullptr;
  }
  // A batch above one takes the matrix product path even when pw_as_matmul is off.
  const bool matmul = p.pw_as_matmul || B > 1;
  // The last point-wise convolution, plus the residual when given.
  auto pointwise2 = [&](ggml_tensor* z) -> ggml_tensor* {
    // Only the matrix product can take the residual in the same step; the convolution path adds it
    // at the end.
    if (matmul && residual != nullptr)
      return graph::linear_residual(ctx, z, w.conv_pointwise2_weight, w.conv_pointwise2_bias, residual);
    ggml_tensor* y = matmul ? graph::linear(ctx, z, w.conv_pointwise2_weight, w.conv_pointwise2_bias)
                            : swap01(ctx, pointwise_conv(ctx, w.conv_pointwise2_weight, w.conv_pointwise2_bias,
                                                         swap01(ctx, z)));
    return residual != nullptr ? ggml_add(ctx, residual, y) : y;
  };

  // 1. Point-wise to 2C channels, GLU: first half x sigmoid(second half).
  ggml_tensor* g = nullptr;  // [T, C, B]
  if (matmul) {
    ggml_tensor* y = graph::linear(ctx, u, w.conv_pointwise1_weight, w.conv_pointwise1_bias);  // [2C, T, B]
    // On the processor the halves, the sigmoid, their product and the
    // transposition are one pass.
    g = glu_time_major(ctx, y, w.conv_pointwise1_weight);
    // Null means the combined pass was not used, so the gate is built from single nodes.
    if (g == nullptr) {
      ggml_tensor* a = ggml_view_3d(ctx, y, C, y->ne[1], B, y->nb[1], y->nb[2], 0);
      // Channels are the first dimension here, so the second half starts C elements into each row.
      // With C = 512, a is channels 0 to 511 and b is 512 to 1023. Each view skips the other half,
      // hence the ggml_cont.
      ggml_tensor* b = ggml_view_3d(ctx, y, C, y->ne[1], B, y->nb[1], y->nb[2], static_cast<size_t>(C) * y->nb[0]);
      g = swap01(ctx, ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, b))));
    }
  } else {
    ggml_tensor* y = pointwise_conv(ctx, w.conv_pointwise1_weight, w.conv_pointwise1_bias, swap01(ctx, u));
    ggml_tensor* a = ggml_view_3d(ctx, y, y->ne[0], C, B, y->nb[1], y->nb[2], 0);
    // In the time-major layout a channel is a whole row, so the second half starts C rows in, not
    // C elements.
    ggml_tensor* b = ggml_view_3d(ctx, y, y->ne[0], C, B, y->nb[1], y->nb[2], static_cast<size_t>(C) * y->nb[1]);
    g = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, b)));
  }
  // 2.
  if (p.conv_time_mask != nullptr) g = ggml_mul(ctx, g, p.conv_time_mask);

  // 3. Padding: asymmetric ones are made explicit (cache or zeros before,
  // zeros after); symmetric ones are left to the convolution.
  const bool explicit_pads = p.conv_pad_left >= 0 && p.conv_pad_right >= 0;
  // Explicit pads count only when both are non-negative; otherwise both sides get (K - 1) / 2. K =
  // 9 gives 4 and 4, and T + 8 - 8 keeps the length at T.
  const int left = explicit_pads ? p.conv_pad_left : (K - 1) / 2;
  const int right = explicit_pads ? p.conv_pad_right : (K - 1) / 2;
  int pad = 0;
  // Equal pads, explicit or default, skip this branch, so neither convolution cache is read or
  // written.
  if (left != right) {
    if (p.conv_cache_in != nullptr) {
      // The cache stands in for the left padding, so it must hold exactly that many frames or the
      // output length would change.
      if (p.conv_cache_in->ne[0] != left || p.conv_cache_in->ne[1] != C || p.conv_cache_in->ne[2] != B) {
        transcribe_log(kLogError, "conformer conv module: conv cache is [%lld, %lld, %lld], expected [%d, %lld, %lld]",
                       static_cast<long long>(p.conv_cache_in->ne[0]), static_cast<long long>(p.conv_cache_in->ne[1]),
                       static_cast<long long>(p.conv_cache_in->ne[2]), left, static_cast<long long>(C),
                       static_cast<long long>(B));
        return nullptr;
      }
      g = ggml_concat(ctx, p.conv_cache_in, g, 0);
    } else if (left > 0) {
      g = ggml_pad_ext(ctx, g, left, 0, 0, 0, 0, 0, 0, 0);
    }
    // The tail is taken after the left context is prepended, so g has at least `left` frames even
    // for a short chunk: with left = 8 and 3 new frames, g has 11 and the tail starts at 3,
    // keeping 5 old frames. It is also taken before the right padding, so those zeros do not enter
    // the cache.
    if (p.conv_cache_out != nullptr && p.graph != nullptr && left > 0 &&
        ggml_nelements(p.conv_cache_out) == int64_t{left} * C * B) {
      ggml_tensor* tail = ggml_view_3d(ctx, g, left, C, B, g->nb[1], g->nb[2], static_cast<size_t>(g->ne[0] - left) * g->nb[0]);
      ggml_build_forward_expand(p.graph, ggml_cpy(ctx, tail, p.conv_cache_out));
    }
    if (right > 0) g = ggml_pad_ext(ctx, g, 0, right, 0, 0, 0, 0, 0, 0);
  } else {
    pad = left;
  }

  // 4. Depth-wise convolution, stride 1, 5. norm over channels, 6. SiLU:
  // with a batch norm, on the processor, one pass.
  ggml_tensor* kernel = w.conv_depthwise_weight;
  ggml_tensor* z = nullptr;  // [C, T, B]
  // Layer norm leaves z null and goes straight to the separate steps below.
  if (!layer_norm_kind)
    z = depthwise_affine_silu(ctx, g, kernel, w.conv_depthwise_bias, w.conv_bn_scale, w.conv_bn_shift, pad,
                              w.conv_pointwise2_weight);
  // SiLU is already applied in this z, so only the last projection remains.
  if (z != nullptr) return pointwise2(z);
  ggml_tensor* y = nullptr;
  if (p.dw_direct) {
    // Time becomes the width of a map of height 1, so `pad` applies to the width and the height
    // gets none.
    ggml_tensor* k4 = ggml_reshape_4d(ctx, kernel, K, 1, 1, C);
    ggml_tensor* x4 = ggml_reshape_4d(ctx, g, g->ne[0], 1, C, B);
    ggml_tensor* d = conv_depthwise_f32(ctx, k4, x4, 1, 1, pad, 0, 1, 1);
    y = ggml_reshape_3d(ctx, d, d->ne[0], C, B);
  } else {
    y = conv1d_im2col_f32(ctx, ggml_reshape_3d(ctx, kernel, K, 1, C), g, 1, pad, 1);
  }
  // The bias comes before the norm; the combined pass above received it as an argument instead.
  if (w.conv_depthwise_bias != nullptr) y = ggml_add(ctx, y, per_channel(ctx, w.conv_depthwise_bias));

  // 5. Norm over channels, 6. SiLU and point-wise 2.
  if (layer_norm_kind)
    z = layer_norm(ctx, swap01(ctx, y), w.conv_ln_weight, w.conv_ln_bias);
  else
    z = swap01(ctx, channel_affine(ctx, y, w.conv_bn_scale, w.conv_bn_shift));
  // Both norms leave z as [C, T, B], the layout pointwise2 expects: layer norm transposes first,
  // the folded batch norm afterwards.
  return pointwise2(ggml_silu(ctx, z));
}

}  // namespace transcribe
