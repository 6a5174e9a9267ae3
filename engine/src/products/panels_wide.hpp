// The product kernel's wide variant: a 12-row by 32-column register block
// of 16-lane vectors (two adjacent column panels) over the same packed
// panels multiply() reads, written once over a vector policy V:
//
//   V::type                        a vector of V::kWidth floats
//   V::load(p), V::load_aligned(p) kWidth floats from p (aligned: p a
//                                  multiple of the vector's size)
//   V::store(p, v)                 kWidth floats to p
//   V::broadcast(p)                *p in every lane
//   V::fmadd(a, b, c)              a * b + c per lane, rounded once
//   V::add(a, b), V::zero()
//
// Every output is the same fused multiply-add chain as multiply()'s own
// block (depth after depth from zero, the bias added last, then the
// finish), so any policy whose operations are those per lane gives the
// same bits as multiply(). The packing of rows uses 8-lane AVX2
// instructions: a file including this header is compiled for AVX2 with FMA
// at least.
//
// Only two kinds of file include this header: the one that instantiates
// it for AVX-512 and a test's emulation of 16 lanes by AVX2. Everything
// here has internal linkage, so a copy compiled for wider instructions
// never stands in for one that code compiled without them calls.
#pragma once

#include "products/gemm.hpp"
#include "products/transpose_avx2.hpp"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace transcribe::products::wide {
namespace {

// Rows of the first factor one register block covers: 12 rows by two
// 16-lane vectors is 24 accumulators, leaving 8 of 32 vector registers for
// the two panel rows and the broadcast.
constexpr int64_t kStripRows = 12;
// Columns of one register block: two panels side by side.
constexpr int64_t kPairColumns = 2 * kPanelColumns;
// Rows of the first factor packed at a time (a multiple of kStripRows).
constexpr int64_t kRowBlock = 192;
static_assert(kRowBlock % kStripRows == 0 && kBlockColumns % kPairColumns == 0);

inline int64_t lesser(int64_t a, int64_t b) noexcept { return a < b ? a : b; }

// A thread's scratch for packed operands, 64-byte aligned, kept for the
// thread's life.
struct Scratch {
  float* storage = nullptr;
  float* data = nullptr;
  size_t size = 0;
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { delete[] storage; }
  float* get(size_t n) {
    if (n > size) {
      delete[] storage;
      storage = new float[n + 16];
      data = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(storage) + 63) & ~uintptr_t{63});
      size = n;
    }
    return data;
  }
};


// Rows 0 .. rows-1 of X, depths 0 .. kc-1, as strips of kStripRows rows:
// out[s][k][i] = X[s * kStripRows + i][k], rows past the last zeros. A full
// strip goes 8 depths at a time: rows 0-7 through one transposition, rows
// 8-11 (and four zero rows) through another, of which half is written.
inline void pack_strips(const float* X, int64_t ldx, int64_t rows, int64_t kc, float* out) noexcept {
  for (int64_t s0 = 0; s0 < rows; s0 += kStripRows, out += kStripRows * kc) {
    const float* x = X + s0 * ldx;
    const int64_t n = lesser(kStripRows, rows - s0);
    int64_t k = 0;
    if (n == kStripRows) {
      for (; k + 8 <= kc; k += 8) {
        __m256 r0 = _mm256_loadu_ps(x + k), r1 = _mm256_loadu_ps(x + ldx + k);
        __m256 r2 = _mm256_loadu_ps(x + 2 * ldx + k), r3 = _mm256_loadu_ps(x + 3 * ldx + k);
        __m256 r4 = _mm256_loadu_ps(x + 4 * ldx + k), r5 = _mm256_loadu_ps(x + 5 * ldx + k);
        __m256 r6 = _mm256_loadu_ps(x + 6 * ldx + k), r7 = _mm256_loadu_ps(x + 7 * ldx + k);
        __m256 q0 = _mm256_loadu_ps(x + 8 * ldx + k), q1 = _mm256_loadu_ps(x + 9 * ldx + k);
        __m256 q2 = _mm256_loadu_ps(x + 10 * ldx + k), q3 = _mm256_loadu_ps(x + 11 * ldx + k);
        __m256 q4 = _mm256_setzero_ps(), q5 = _mm256_setzero_ps(), q6 = _mm256_setzero_ps(),
               q7 = _mm256_setzero_ps();
        transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
        transpose8(q0, q1, q2, q3, q4, q5, q6, q7);
        float* o = out + k * kStripRows;
        _mm256_storeu_ps(o, r0), _mm_storeu_ps(o + 8, _mm256_castps256_ps128(q0));
        _mm256_storeu_ps(o + 12, r1), _mm_storeu_ps(o + 20, _mm256_castps256_ps128(q1));
        _mm256_storeu_ps(o + 24, r2), _mm_storeu_ps(o + 32, _mm256_castps256_ps128(q2));
        _mm256_storeu_ps(o + 36, r3), _mm_storeu_ps(o + 44, _mm256_castps256_ps128(q3));
        _mm256_storeu_ps(o + 48, r4), _mm_storeu_ps(o + 56, _mm256_castps256_ps128(q4));
        _mm256_storeu_ps(o + 60, r5), _mm_storeu_ps(o + 68, _mm256_castps256_ps128(q5));
        _mm256_storeu_ps(o + 72, r6), _mm_storeu_ps(o + 80, _mm256_castps256_ps128(q6));
        _mm256_storeu_ps(o + 84, r7), _mm_storeu_ps(o + 92, _mm256_castps256_ps128(q7));
      }
    }
    for (; k < kc; ++k)
      for (int64_t i = 0; i < kStripRows; ++i) out[k * kStripRows + i] = i < n ? x[i * ldx + k] : 0.0f;
  }
}

// c[12 x 16P] (row stride ldc) = (accumulate ? c : 0) + sum over k < kc of
// a[k][i] * panel_p[k][j], then + bias[j] when bias is not null; panel p
// of the P at b + p * panel_stride. One fused multiply-add per product, in
// depth order.
template <class V, int P>
inline void block(int64_t kc, const float* a, const float* b, int64_t panel_stride, float* c, int64_t ldc,
                  bool accumulate, const float* bias) noexcept {
  static_assert(V::kWidth == kPanelColumns && (P == 1 || P == 2));
  using T = typename V::type;
  T acc[kStripRows][P];
  if (accumulate) {
#pragma GCC unroll 12
    for (int64_t i = 0; i < kStripRows; ++i)
#pragma GCC unroll 2
      for (int p = 0; p < P; ++p) acc[i][p] = V::load(c + i * ldc + p * kPanelColumns);
  } else {
#pragma GCC unroll 12
    for (int64_t i = 0; i < kStripRows; ++i)
#pragma GCC unroll 2
      for (int p = 0; p < P; ++p) acc[i][p] = V::zero();
  }
#pragma GCC unroll 2
  for (int64_t k = 0; k < kc; ++k) {
    T w[P];
#pragma GCC unroll 2
    for (int p = 0; p < P; ++p) w[p] = V::load_aligned(b + p * panel_stride + k * kPanelColumns);
#pragma GCC unroll 12
    for (int64_t i = 0; i < kStripRows; ++i) {
      const T x = V::broadcast(a + k * kStripRows + i);
#pragma GCC unroll 2
      for (int p = 0; p < P; ++p) acc[i][p] = V::fmadd(x, w[p], acc[i][p]);
    }
  }
  if (bias != nullptr) {
#pragma GCC unroll 2
    for (int p = 0; p < P; ++p) {
      const T d = V::load(bias + p * kPanelColumns);
#pragma GCC unroll 12
      for (int64_t i = 0; i < kStripRows; ++i) acc[i][p] = V::add(acc[i][p], d);
    }
  }
#pragma GCC unroll 12
  for (int64_t i = 0; i < kStripRows; ++i)
#pragma GCC unroll 2
    for (int p = 0; p < P; ++p) V::store(c + i * ldc + p * kPanelColumns, acc[i][p]);
}

// The same block where fewer than 12 rows or 16P columns of c exist:
// through a full-size copy, with the same arithmetic.
template <class V, int P>
inline void edge_block(int64_t kc, const float* a, const float* b, int64_t panel_stride, float* c, int64_t ldc,
                       int64_t rows, int64_t cols, bool accumulate, const float* bias) noexcept {
  constexpr int64_t kTileColumns = P * kPanelColumns;
  alignas(64) float tile[kStripRows * kTileColumns] = {};
  alignas(64) float padded_bias[kTileColumns] = {};
  const size_t bytes = static_cast<size_t>(cols) * sizeof(float);
  if (accumulate)
    for (int64_t i = 0; i < rows; ++i) std::memcpy(tile + i * kTileColumns, c + i * ldc, bytes);
  if (bias != nullptr) std::memcpy(padded_bias, bias, bytes);
  block<V, P>(kc, a, b, panel_stride, tile, kTileColumns, accumulate, bias != nullptr ? padded_bias : nullptr);
  for (int64_t i = 0; i < rows; ++i) std::memcpy(c + i * ldc, tile + i * kTileColumns, bytes);
}

// multiply() (gemm.hpp) over V: the same arguments, the same outputs.
template <class V>
void multiply(int64_t M, int64_t n0, int64_t nc, int64_t K, const float* X, int64_t ldx, const Factor& f,
              const float* bias, float* Y, int64_t ldy, const Finish& finish) noexcept {
  if (M <= 0 || nc <= 0) return;
  if (K <= 0) {
    for (int64_t m = 0; m < M; ++m) {
      for (int64_t j = 0; j < nc; ++j) Y[m * ldy + j] = bias != nullptr ? bias[j] : 0.0f;
      finish_row(finish, Y + m * ldy, m, nc, 0);
    }
    return;
  }
  thread_local Scratch factor_scratch, rows_scratch;
  float* packed_factor = factor_scratch.get(static_cast<size_t>(kBlockColumns * kDepthSlice));
  float* packed_rows = rows_scratch.get(static_cast<size_t>(kRowBlock * kDepthSlice));
  for (int64_t jc = 0; jc < nc; jc += kBlockColumns) {
    const int64_t columns = lesser(kBlockColumns, nc - jc);
    for (int64_t pc = 0; pc < K; pc += kDepthSlice) {
      const int64_t kc = lesser(kDepthSlice, K - pc);
      int64_t panel_stride = kc * kPanelColumns;
      const bool accumulate = pc > 0;
      const bool last = pc + kc == K;
      const float* factor_block = f.packed(n0 + jc, pc, &panel_stride);
      if (factor_block == nullptr) {
        f.pack(n0 + jc, columns, pc, kc, packed_factor);
        factor_block = packed_factor;
      }
      for (int64_t ic = 0; ic < M; ic += kRowBlock) {
        const int64_t rows = lesser(kRowBlock, M - ic);
        pack_strips(X + ic * ldx + pc, ldx, rows, kc, packed_rows);
        for (int64_t j = 0; j < columns; j += kPairColumns) {
          const int64_t cols = lesser(kPairColumns, columns - j);
          const float* panels = factor_block + (j / kPanelColumns) * panel_stride;
          const float* b = last && bias != nullptr ? bias + jc + j : nullptr;
          for (int64_t s = 0; s < rows; s += kStripRows) {
            const float* strip = packed_rows + (s / kStripRows) * kc * kStripRows;
            float* y = Y + (ic + s) * ldy + jc + j;
            const int64_t r = lesser(kStripRows, rows - s);
            if (cols > kPanelColumns) {
              if (r == kStripRows && cols == kPairColumns)
                block<V, 2>(kc, strip, panels, panel_stride, y, ldy, accumulate, b);
              else
                edge_block<V, 2>(kc, strip, panels, panel_stride, y, ldy, r, cols, accumulate, b);
            } else {
              if (r == kStripRows && cols == kPanelColumns)
                block<V, 1>(kc, strip, panels, panel_stride, y, ldy, accumulate, b);
              else
                edge_block<V, 1>(kc, strip, panels, panel_stride, y, ldy, r, cols, accumulate, b);
            }
          }
        }
        if (last && finish.kind != Finish::Kind::kNone)
          for (int64_t i = 0; i < rows; ++i) finish_row(finish, Y + (ic + i) * ldy + jc, ic + i, columns, jc);
      }
    }
  }
}

}  // namespace
}  // namespace transcribe::products::wide
