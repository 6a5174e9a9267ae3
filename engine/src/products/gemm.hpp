// A blocked single-thread F32 product for the processor's matrix products:
// Y = X · Wᵀ over row-major operands with row strides. The callers split a
// product over the compute threads; this kernel never starts threads of its
// own, so it keeps to the thread count the scheduler gave.
#pragma once

#include <cstdint>

namespace transcribe::products {

// Whether this processor runs the kernel (AVX2 with FMA and F16C): where it does
// not, callers keep ggml's own product.
bool gemm_available() noexcept;

// Y[m, n] = sum over k of X[m, k] * W[n, k] for m < M, n < N, k < K: row m
// of X at X + m * ldx, row n of W at W + n * ldw, row m of Y at Y + m * ldy.
void gemm_nt(int64_t M, int64_t N, int64_t K, const float* X, int64_t ldx, const float* W, int64_t ldw, float* Y,
             int64_t ldy) noexcept;

// Y[m, n] = sum over k of X[m, k] * W[k, n]: W row-major K x N with row
// stride ldw (the second factor not transposed).
void gemm_nn(int64_t M, int64_t N, int64_t K, const float* X, int64_t ldx, const float* W, int64_t ldw, float* Y,
             int64_t ldy) noexcept;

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
