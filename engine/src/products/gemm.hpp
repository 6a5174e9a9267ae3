// A blocked single-thread F32 product for the processor's matrix products:
// Y = X · Wᵀ (or X · W) over row-major operands with row strides. The
// callers split a product over the compute threads; this kernel never
// starts threads of its own, so it keeps to the thread count the scheduler
// gave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::products {

// Whether this processor runs the kernel (AVX2 with FMA and F16C): where it does
// not, callers keep ggml's own product.
bool gemm_available() noexcept;

// The second factor of a product as the kernel reads it: blocks of it
// packed into column panels, each kPanelColumns columns wide and one depth
// slice deep, laid out depth by depth (panel[k * kPanelColumns + j] is
// column j at depth k), columns past the factor's last written as zeros.
inline constexpr int64_t kPanelColumns = 16;
// Depth of one slice: every output is summed slice after slice, in this
// fixed order, whatever the split of the product over threads.
inline constexpr int64_t kDepthSlice = 256;
// Columns of the second factor one packed block holds (a multiple of
// kPanelColumns). Each block of rows of the first factor is packed once per
// block of columns and kept in the second-level cache while the block's
// panels pass over it one at a time, so wide blocks pack the rows fewer
// times; the panels themselves come from the last-level cache.
inline constexpr int64_t kBlockColumns = 1024;

class Factor {
 public:
  virtual ~Factor() = default;
  // Writes columns n0 .. n0 + nc - 1 (nc <= kBlockColumns) at depths
  // k0 .. k0 + kc - 1 (kc <= kDepthSlice) as ceil(nc / kPanelColumns)
  // panels of kc depths each, one after the other, into `out`.
  virtual void pack(int64_t n0, int64_t nc, int64_t k0, int64_t kc, float* out) const noexcept = 0;
  // Where the factor is kept packed already: the panel of columns n0 ..
  // n0 + kPanelColumns - 1 (n0 a multiple of kPanelColumns) from depth k0
  // on, kPanelColumns floats a depth, the next panel *panel_stride floats
  // further; else null, and the kernel packs what it needs with pack().
  // (Defined out of line: no copy of it may come from a file compiled for
  // wider instructions than the processor has.)
  virtual const float* packed(int64_t n0, int64_t k0, int64_t* panel_stride) const noexcept;
};

// A factor of n columns and k depths packed once, every panel over the
// whole depth (panel p at p * k * kPanelColumns floats), for products that
// multiply many blocks of rows by the same factor: the keys and values of
// an attention head. Its storage is kept and reused by later packings.
class PackedFactor final : public Factor {
 public:
  // Packs columns 0 .. n-1 at depths 0 .. k-1 of `source`. A product then
  // reads its panels in place where its columns start at a panel.
  void pack_from(const Factor& source, int64_t n, int64_t k);
  void pack(int64_t n0, int64_t nc, int64_t k0, int64_t kc, float* out) const noexcept override;
  const float* packed(int64_t n0, int64_t k0, int64_t* panel_stride) const noexcept override;

 private:
  std::vector<float> storage_;
  float* data_ = nullptr;
  int64_t k_ = 0;
};

// What a product does to its finished outputs while they are in the cache:
// nothing, the SiLU, the erf GELU (gelu_erf_row), or the residual sum
// y = r + scale * y (r's row m at
// residual + m * ld_residual, its columns those of Y). The residual sum
// keeps the arithmetic of scaling the product, then adding it to r.
struct Finish {
  enum class Kind { kNone, kSilu, kGelu, kResidual };
  Kind kind = Kind::kNone;
  const float* residual = nullptr;
  int64_t ld_residual = 0;
  float scale = 1.0f;
  static constexpr Finish silu() noexcept { return {Kind::kSilu, nullptr, 0, 1.0f}; }
  static constexpr Finish residual_sum(const float* r, int64_t ld, float scale) noexcept {
    return {Kind::kResidual, r, ld, scale};
  }
};

// Y[m, j] = sum over k of X[m, k] * F[k, n0 + j] (+ bias[j] when bias is not
// null) for m < M, j < nc, k < K, on the calling thread: row m of X at
// X + m * ldx, of Y at Y + m * ldy; then `finish` applied to every output.
// F's blocks are packed as they are needed, each once per call, into the
// thread's own scratch. Every output is summed in the same order whatever
// M, n0 and nc: first over depth slice 0, then 1, and so on, adding the
// bias last.
void multiply(int64_t M, int64_t n0, int64_t nc, int64_t K, const float* X, int64_t ldx, const Factor& f,
              const float* bias, float* Y, int64_t ldy, const Finish& finish = {}) noexcept;

// Whether this processor also runs the kernel's AVX-512 variant (AVX-512F
// besides the kernel's own instructions).
bool wide_kernel_available() noexcept;
// Whether multiply takes the AVX-512 variant: where it is available, unless
// the environment's TRANSCRIBE_PRODUCTS_AVX2 (on as 1, read once) or
// set_wide_kernel(false) forces the AVX2 block. Both give the same bits.
bool wide_kernel_on() noexcept;
// Allows (true) or forbids (false) the AVX-512 variant from now on, for
// every thread; for tests and benchmarks that measure both paths.
void set_wide_kernel(bool allowed) noexcept;

// multiply with a 12-row by 32-column register block of 512-bit vectors:
// the same outputs, bit for bit. Only where wide_kernel_available().
void multiply_avx512(int64_t M, int64_t n0, int64_t nc, int64_t K, const float* X, int64_t ldx, const Factor& f,
                     const float* bias, float* Y, int64_t ldy, const Finish& finish) noexcept;

// y[i] = y[i] * sigmoid(y[i]), i < n (the sigmoid within 3e-7).
void silu_row(float* y, int64_t n) noexcept;

// y[i] = r[i] + scale * y[i], i < n (with scale 1, r[i] + y[i]).
void residual_row(float* y, const float* r, float scale, int64_t n) noexcept;

// `finish` applied to row m of a product's outputs, its columns j0 ..
// j0 + n - 1 at y (both variants of the kernel finish through it).
void finish_row(const Finish& finish, float* y, int64_t m, int64_t n, int64_t j0) noexcept;

// The gated linear unit of rows t0 .. t1-1 of y (row t at y + t * ldy: C
// values, then C gates), written channel-major: out[c * ldo + t - t0] =
// y[t][c] * sigmoid(y[t][C + c]).
void glu_transposed(const float* y, int64_t ldy, int64_t C, int64_t t0, int64_t t1, float* out,
                    int64_t ldo) noexcept;

// A depth-wise convolution over time (stride 1, `pad` zeros on both sides)
// of C channel rows (channel c at g + c * ldg, t_in values), then per
// channel plus bias (when not null), times scale, plus shift, then SiLU,
// for output times t0 .. t1-1, written time-major: out[(t - t0) * ldo + c].
// Kernel of channel c: K taps at w + c * K.
void depthwise_affine_silu(const float* g, int64_t ldg, int64_t t_in, int64_t C, const float* w, int64_t K,
                           int64_t pad, const float* bias, const float* scale, const float* shift, int64_t t0,
                           int64_t t1, float* out, int64_t ldo) noexcept;

// Panel packing helpers for Factor implementations: out[k * kPanelColumns
// + j] = rows[j * ld + k] for j < n (n <= kPanelColumns), k < kc; columns
// j >= n are zeros.
void pack_panel_rows(const float* rows, int64_t ld, int64_t n, int64_t kc, float* out) noexcept;

// The same panel from rows stored in F16 (row j at rows + j * ld halves)
// or in Q8_0 blocks (row j at rows + j * row_bytes bytes, kc a multiple of
// the 32-value block: an F16 scale, then 32 signed bytes, each value the
// scale times the byte), widened while they are packed.
void pack_panel_f16(const uint16_t* rows, int64_t ld, int64_t n, int64_t kc, float* out) noexcept;
void pack_panel_q8_0(const void* rows, size_t row_bytes, int64_t n, int64_t kc, float* out) noexcept;

// A second factor packed once into `out` from F32 rows: W's n rows of k
// values (row j at w + j * ldw) as its columns (Y = X · Wᵀ), or W
// row-major k x n as it is (Y = X · W).
void pack_transposed(PackedFactor& out, const float* w, int64_t ldw, int64_t n, int64_t k);
void pack_plain(PackedFactor& out, const float* w, int64_t ldw, int64_t k, int64_t n);

// One row of attention scores in place: s[i] * scale + mask[i] (mask F32
// or F16 bits, or neither), then the soft-max over the n values. A row with
// every score at minus infinity becomes zeros: its query attends to
// nothing.
void softmax_row(float* s, int64_t n, float scale, const float* mask_f32, const uint16_t* mask_f16) noexcept;

// out[i] = GELU(in[i]) = in[i] / 2 * (1 + erf(in[i] / sqrt 2)), i < n; erf
// to within 2e-7.
void gelu_erf_row(const float* in, float* out, int64_t n) noexcept;

// y[i] += b[i], i < n.
void add_row(float* y, const float* b, int64_t n) noexcept;

// out[i] = in[i] widened from F16, i < n (F16C, with the kernel).
void f16_to_f32(const uint16_t* in, float* out, int64_t n) noexcept;

}  // namespace transcribe::products

namespace transcribe::products {

// One row of a layer norm with its affine: out[i] = (x[i] - mean) *
// (1 / sqrt(variance + eps)) * w[i] + b[i] (b may be null), i < n, with the
// mean and variance over the row and every operation rounded as ggml's
// normalisation, product and sum round them one after the other.
void layer_norm_row(const float* x, int64_t n, float eps, const float* w, const float* b, float* out) noexcept;

}  // namespace transcribe::products

namespace transcribe::products {

// A depth-wise 2-D convolution of one channel's map, src_w x src_h floats
// (row after row), with a knl_w x knl_h kernel (row-major), into a map of
// dst_w x dst_h: output (x, y) reads source column x * stride_x + kx *
// dil_x - pad_x of row y * stride_y + ky * dil_y - pad_y for each tap (kx,
// ky), taps outside the map skipped.
struct DepthwiseMap {
  int64_t src_w, src_h, dst_w, dst_h, knl_w, knl_h;
  int64_t stride_x, stride_y, pad_x, pad_y, dil_x, dil_y;
};
// The tallest kernel conv2d_dw_rows takes.
inline constexpr int64_t kConv2dDwMostKernelRows = 16;

// Floats of scratch conv2d_dw_rows needs for `rows` output rows at once.
int64_t conv2d_dw_scratch(const DepthwiseMap& m, int64_t rows) noexcept;

// Output rows [y0, y1) of the map at dst (dst_w floats a row): each output
// the sum of its taps in row-major kernel order, one fused multiply-add
// each from zero, as ggml's convolution of a channel's map rounds it.
void conv2d_dw_rows(const float* src, const float* knl, const DepthwiseMap& m, int64_t y0, int64_t y1, float* dst,
                    float* scratch) noexcept;

}  // namespace transcribe::products
