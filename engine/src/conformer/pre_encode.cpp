#include "conformer/conformer.hpp"

#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <cstdio>

namespace transcribe {

namespace {

struct Front {
  ggml_context* ctx;
  const char* prefix;

  ggml_tensor* name(ggml_tensor* t, const char* stage) const {
    if (prefix != nullptr && t != nullptr) {
      char text[64];
      std::snprintf(text, sizeof text, "%s.%s", prefix, stage);
      ggml_set_name(t, text);
    }
    return t;
  }
  // Bias [C] broadcast per channel of a map [W, H, C, N].
  ggml_tensor* plus_bias(ggml_tensor* x, ggml_tensor* bias) const {
    return bias != nullptr ? ggml_add(ctx, x, ggml_reshape_4d(ctx, bias, 1, 1, ggml_nelements(bias), 1)) : x;
  }
  // A per-frame validity input [1, frames, 1, batch].
  ggml_tensor* mask_input(const char* name, int64_t frames, int64_t batch) const {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, frames, 1, batch);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
  }
  // Zeroes what lies past the extent (w, h): the surplus column and row of
  // a causal stage.
  ggml_tensor* trim(ggml_tensor* x, int64_t w, int64_t h) const {
    if (x->ne[0] <= w && x->ne[1] <= h) return x;
    const int64_t cw = std::min(w, x->ne[0]), ch = std::min(h, x->ne[1]);
    ggml_tensor* kept = ggml_view_4d(ctx, x, cw, ch, x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
    return ggml_pad_ext(ctx, ggml_cont(ctx, kept), 0, static_cast<int>(x->ne[0] - cw), 0,
                        static_cast<int>(x->ne[1] - ch), 0, 0, 0, 0);
  }
  // ggml's own 2-D convolutions lay their im2col out in half precision
  // whatever the kernel's type, which rounds every activation of an F32
  // model to F16. The products below keep the columns in F32 and let the
  // kernel (F32 or F16) be the matrix product's first operand.
  //
  // A full convolution over [W, H, C_in, N] with a kernel [KW, KH, C_in,
  // C_out]: columns [KW KH C_in, W', H', N], then one product.
  ggml_tensor* conv_f32(ggml_tensor* kernel, ggml_tensor* x, int stride, int pad) const {
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, stride, pad, pad, 1, 1, true, GGML_TYPE_F32);
    const int64_t K = cols->ne[0], W = cols->ne[1], H = cols->ne[2], N = cols->ne[3], C_out = kernel->ne[3];
    if (N == 1 && C_out >= kProcessorProductMinRows && processor_kernel_on() && weight_on_processor(kernel)) {
      // On the processor the columns are the product's first operand, so
      // its result is already [W' H', C_out]: no transposition after it.
      // The node itself has the map's extents: the bias that follows then
      // adds in its memory (conv0's map is the front's largest tensor).
      ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, K, C_out);
      if (k2->type != GGML_TYPE_F32) k2 = ggml_cast(ctx, k2, GGML_TYPE_F32);
      ggml_tensor* c2 = ggml_reshape_2d(ctx, cols, K, W * H);
      if (processor_mul_mat_fits(c2, k2)) return processor_mul_mat_4d(ctx, c2, k2, W, H, C_out, 1);
    }
    ggml_tensor* y =
        weight_mul_mat(ctx, ggml_reshape_2d(ctx, kernel, K, C_out), ggml_reshape_2d(ctx, cols, K, W * H * N));
    if (kernel->type == GGML_TYPE_F16 && y->op == GGML_OP_MUL_MAT) accumulate_f32(y);
    y = ggml_reshape_4d(ctx, y, C_out, W, H, N);
    return ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3));  // [W', H', C_out, N]
  }
  // Depth-wise 3x3, stride 2: each channel as its own one-channel map,
  // columns [9, W', H', C N], then one dot product per output with that
  // channel's taps. The direct form on the processor is the vectorised
  // node, with ggml's sums.
  ggml_tensor* depthwise(ggml_tensor* kernel, ggml_tensor* x, int pad, bool direct) const {
    if (direct) {
      if (ggml_tensor* y = processor_conv_2d_dw(ctx, kernel, x, 2, 2, pad, pad, 1, 1, kernel)) return y;
      return conv_depthwise_f32(ctx, kernel, x, 2, 2, pad, pad, 1, 1);
    }
    const int64_t C = x->ne[2], N = x->ne[3];
    ggml_tensor* maps = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, C * N);
    ggml_tensor* taps = ggml_reshape_4d(ctx, kernel, kernel->ne[0], kernel->ne[1], 1, C);
    ggml_tensor* cols = ggml_im2col(ctx, taps, maps, 2, 2, pad, pad, 1, 1, true, GGML_TYPE_F32);
    const int64_t K = cols->ne[0], W = cols->ne[1], H = cols->ne[2];
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, kernel, K, 1, C, 1),
                                  ggml_reshape_4d(ctx, cols, K, W * H, C, N));  // [1, W' H', C, N]
    if (kernel->type == GGML_TYPE_F16) accumulate_f32(y);
    return ggml_reshape_4d(ctx, y, W, H, C, N);
  }
  // Point-wise 1x1 over [W, H, C, N].
  ggml_tensor* pointwise(ggml_tensor* kernel, ggml_tensor* x) const { return conv_f32(kernel, x, 1, 0); }
};

}  // namespace

ggml_tensor* conformer_pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                                  const PreEncodeOptions& opts, const char* prefix, const char* tag,
                                  PreEncodeMasks* masks) {
  const char* family = tag != nullptr ? tag : "conformer";
  if (mel == nullptr || w.conv0_weight == nullptr || w.conv2_weight == nullptr || w.conv3_weight == nullptr ||
      w.conv5_weight == nullptr || w.conv6_weight == nullptr || w.out_weight == nullptr) {
    transcribe_log(kLogError, "%s encoder: pre_encode is missing its input or weights", family);
    return nullptr;
  }
  const Front f{ctx, prefix};
  const int p = opts.causal ? 2 : 1;
  const int64_t B = mel->ne[3];
  // 1. [bins, time, 1, batch]
  ggml_tensor* x = f.name(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t");
  int64_t ew = x->ne[0], eh = x->ne[1];

  // 2. conv0, ReLU, stage-1 validity.
  // On the processor the columns path hands conv0's product to the blocked
  // kernel; ggml's direct convolution runs it far slower there.
  const bool conv0_columns = processor_kernel_on() && weight_on_processor(w.conv0_weight);
  x = opts.direct_conv0 && !conv0_columns ? ggml_conv_2d_direct(ctx, w.conv0_weight, x, 2, 2, p, p, 1, 1)
                                          : f.conv_f32(w.conv0_weight, x, 2, p);
  x = f.name(f.plus_bias(x, w.conv0_bias), "conv0");
  x = f.name(ggml_relu(ctx, x), "relu0");
  if (masks != nullptr) {
    *masks = {};
    masks->valid_s1 = f.mask_input("pre_encode.valid_mask.s1", x->ne[1], B);
    x = ggml_mul(ctx, x, masks->valid_s1);
  }
  // 3.
  if (opts.causal) {
    ew = ew / 2 + 1;
    eh = eh / 2 + 1;
    x = f.trim(x, ew, eh);
  }
  // A depth-wise then point-wise stage (conv2/conv3, then conv5/conv6)
  // with its validity and extent masks.
  struct Stage {
    ggml_tensor *dw_w, *dw_b, *pw_w, *pw_b;
    const char *dw_name, *pw_name, *relu_name, *valid_name, *extent_name;
    ggml_tensor **valid, **extent;
  };
  PreEncodeMasks unused;
  PreEncodeMasks& m = masks != nullptr ? *masks : unused;
  const Stage stages[2] = {
      {w.conv2_weight, w.conv2_bias, w.conv3_weight, w.conv3_bias, "conv2", "conv3", "relu3",
       "pre_encode.valid_mask.s2", "pre_encode.extent_mask.s2", &m.valid_s2, &m.extent_s2},
      {w.conv5_weight, w.conv5_bias, w.conv6_weight, w.conv6_bias, "conv5", "conv6", "relu6",
       "pre_encode.valid_mask.s3", "pre_encode.extent_mask.s3", &m.valid_s3, &m.extent_s3}};
  for (int i = 0; i < 2; ++i) {
    const Stage& st = stages[i];
    if (i == 1 && opts.causal) {  // the trim after the second halving
      ew = ew / 2 + 1;
      eh = eh / 2 + 1;
      x = f.trim(x, ew, eh);
    }
    x = f.name(f.plus_bias(f.depthwise(st.dw_w, x, p, opts.direct_dw_pre_encode), st.dw_b), st.dw_name);
    if (masks != nullptr) {
      *st.valid = f.mask_input(st.valid_name, x->ne[1], B);
      if (opts.separate_masks) {
        x = ggml_mul(ctx, x, *st.valid);
        *st.extent = f.mask_input(st.extent_name, x->ne[1], B);
      }
    }
    x = f.name(f.plus_bias(f.pointwise(st.pw_w, x), st.pw_b), st.pw_name);
    x = f.name(ggml_relu(ctx, x), st.relu_name);
    if (masks != nullptr) x = ggml_mul(ctx, x, opts.separate_masks ? *st.extent : *st.valid);
  }
  // 9. Crop to the third halving.
  if (opts.causal) {
    ew = ew / 2 + 1;
    eh = eh / 2 + 1;
    if (x->ne[0] > ew || x->ne[1] > eh)
      x = ggml_cont(ctx, ggml_view_4d(ctx, x, std::min(ew, x->ne[0]), std::min(eh, x->ne[1]), x->ne[2], x->ne[3],
                                      x->nb[1], x->nb[2], x->nb[3], 0));
  }
  // 10.
  const int64_t F = x->ne[0], T = x->ne[1], C = x->ne[2];
  if (w.out_weight->ne[0] != F * C) {
    transcribe_log(kLogError, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld", family,
                   static_cast<long long>(F * C), static_cast<long long>(w.out_weight->ne[0]));
    return nullptr;
  }
  // 11. Feature index = channel * F + frequency.
  x = f.name(ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)), "permuted");  // [F, C, T, B]
  x = f.name(ggml_reshape_3d(ctx, x, F * C, T, B), "flat_pre");
  x = f.name(ggml_cont(ctx, x), "flat");
  x = f.name(graph::linear(ctx, x, w.out_weight, nullptr), "linear");
  if (w.out_bias != nullptr) x = ggml_add(ctx, x, w.out_bias);
  return f.name(x, "out");
}

}  // namespace transcribe
