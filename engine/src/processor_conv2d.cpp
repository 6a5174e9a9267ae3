// ggml's direct depth-wise 2-D convolution as one processor node: ggml's
// processor operator sums each output's taps one scalar at a time; here
// eight outputs of a row are summed at once, in the same order with the
// same roundings, so the values do not change.
#include "processor_products.hpp"

#include "products/gemm.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace transcribe {
namespace {

// Output rows of one channel's map one unit of work computes.
constexpr int64_t kRowsPerUnit = 16;

// Each stride, padding and dilation fits in this many bits of the
// user-data word.
constexpr int kFieldBits = 10;
constexpr int64_t kFieldMost = (int64_t{1} << kFieldBits) - 1;
// Extents past which the kernel's 32-bit column arithmetic could overflow.
constexpr int64_t kMostExtent = int64_t{1} << 24;

thread_local std::vector<float> t_scratch;

struct Geometry {
  int64_t stride_x, stride_y, pad_x, pad_y, dil_x, dil_y;
};

uint64_t pack(const Geometry& g) noexcept {
  const int64_t fields[6] = {g.stride_x, g.stride_y, g.pad_x, g.pad_y, g.dil_x, g.dil_y};
  uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= static_cast<uint64_t>(fields[i]) << (kFieldBits * i);
  return bits;
}

Geometry unpack(uint64_t bits) noexcept {
  int64_t fields[6];
  for (int i = 0; i < 6; ++i) fields[i] = static_cast<int64_t>((bits >> (kFieldBits * i)) & kFieldMost);
  return {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
}

// src[0] the kernel [KW, KH, 1, C], src[1] the maps [W, H, C, N], both
// contiguous F32 (in ggml's operator's order). A unit is a run of output rows of one map; thread `ith`
// of `nth` takes a contiguous run of units. Every output is computed the
// same way wherever it falls, so the values do not depend on the thread
// count.
void compute_conv_2d_dw(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const Geometry g = unpack(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata)));
  const ggml_tensor* kernel = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const products::DepthwiseMap m{x->ne[0],   x->ne[1],   dst->ne[0], dst->ne[1], kernel->ne[0], kernel->ne[1],
                                 g.stride_x, g.stride_y, g.pad_x,    g.pad_y,    g.dil_x,       g.dil_y};
  const int64_t C = x->ne[2], maps = C * x->ne[3];
  const int64_t blocks = (m.dst_h + kRowsPerUnit - 1) / kRowsPerUnit;
  const int64_t units = maps * blocks;
  const int64_t u0 = units * ith / nth, u1 = units * (ith + 1) / nth;
  if (u0 >= u1) return;
  t_scratch.resize(static_cast<size_t>(products::conv2d_dw_scratch(m, kRowsPerUnit)));
  const auto* src = static_cast<const float*>(x->data);
  const auto* knl = static_cast<const float*>(kernel->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t u = u0; u < u1; ++u) {
    const int64_t map = u / blocks, y0 = (u % blocks) * kRowsPerUnit;
    products::conv2d_dw_rows(src + map * m.src_w * m.src_h, knl + (map % C) * m.knl_w * m.knl_h, m, y0,
                             std::min(m.dst_h, y0 + kRowsPerUnit), out + map * m.dst_w * m.dst_h,
                             t_scratch.data());
  }
}

// ggml's output extent of a convolution along one axis; below 1 where the
// kernel does not fit.
int64_t output_extent(int64_t in, int64_t taps, int64_t stride, int64_t pad, int64_t dilation) noexcept {
  const int64_t span = in + 2 * pad - dilation * (taps - 1) - 1;
  return span < 0 ? 0 : span / stride + 1;
}

}  // namespace

ggml_tensor* processor_conv_2d_dw(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0,
                                  int p1, int d0, int d1, const ggml_tensor* witness) {
  if (kernel == nullptr || x == nullptr || !processor_kernel_on() || !weight_on_processor(witness)) return nullptr;
  if constexpr (sizeof(uintptr_t) < sizeof(uint64_t)) return nullptr;  // the geometry's word
  const Geometry g{s0, s1, p0, p1, d0, d1};
  for (const int64_t v : {g.stride_x, g.stride_y, g.dil_x, g.dil_y})
    if (v < 1 || v > kFieldMost) return nullptr;
  if (g.pad_x < 0 || g.pad_x > kFieldMost || g.pad_y < 0 || g.pad_y > kFieldMost) return nullptr;
  // Only the layout ggml's processor operator sums channel map by channel
  // map: contiguous [W, H, C, N] maps.
  if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || !ggml_is_contiguous(kernel) || kernel->ne[2] != 1 ||
      kernel->ne[3] != x->ne[2] || kernel->ne[1] > products::kConv2dDwMostKernelRows)
    return nullptr;
  if (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) return nullptr;
  for (const int64_t v : {x->ne[0], x->ne[1], kernel->ne[0], kernel->ne[1]})
    if (v > kMostExtent) return nullptr;
  const int64_t w = output_extent(x->ne[0], kernel->ne[0], g.stride_x, g.pad_x, g.dil_x);
  const int64_t h = output_extent(x->ne[1], kernel->ne[1], g.stride_y, g.pad_y, g.dil_y);
  if (w < 1 || h < 1) return nullptr;
  if (kernel->type != GGML_TYPE_F32) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
  ggml_tensor* args[2] = {kernel, x};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w, h, x->ne[2], x->ne[3], args, 2, compute_conv_2d_dw,
                        GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(pack(g))));
}

bool is_processor_conv_2d_dw(const ggml_tensor* node) noexcept {
  if (node == nullptr || node->op != GGML_OP_CUSTOM) return false;
  // A custom node keeps its function first in its parameters.
  ggml_custom_op_t fun = nullptr;
  std::memcpy(&fun, node->op_params, sizeof fun);
  return fun == &compute_conv_2d_dw;
}

}  // namespace transcribe
