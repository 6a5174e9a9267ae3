// The processor's product kernel: a 6-row by 16-column register block over
// operands packed into the layouts it streams. Compiled for AVX2 with FMA
// and F16C (CMakeLists.txt): nothing here may run before gemm_available()
// said yes.
#include "products/gemm.hpp"
#include "products/transpose_avx2.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

namespace transcribe::products {
namespace {

// Rows of the first factor one register block covers.
constexpr int64_t kStripRows = 6;
// Rows of the first factor packed at a time: kRowBlock x kDepthSlice floats
// stay in the second-level cache while every panel of a block passes.
constexpr int64_t kRowBlock = 192;
static_assert(kRowBlock % kStripRows == 0 && kBlockColumns % kPanelColumns == 0);

// A thread's scratch for packed operands, 64-byte aligned; kept for the
// thread's life, so a pass allocates it once.
struct Scratch {
  std::unique_ptr<float[]> storage;
  float* data = nullptr;
  size_t size = 0;
  float* get(size_t n) {
    if (n > size) {
      storage = std::make_unique<float[]>(n + 16);
      auto address = reinterpret_cast<uintptr_t>(storage.get());
      data = reinterpret_cast<float*>((address + 63) & ~uintptr_t{63});
      size = n;
    }
    return data;
  }
};
thread_local Scratch t_factor;
thread_local Scratch t_rows;


inline __m256 row_or_zero(const float* rows, int64_t ld, int64_t j, int64_t n, int64_t k) noexcept {
  return j < n ? _mm256_loadu_ps(rows + j * ld + k) : _mm256_setzero_ps();
}

// Rows 0 .. rows-1 (at most kStripRows) of X, depths 0 .. kc-1, as
// strips: out[s][k][i] = X[s * kStripRows + i][k], rows past M zeros. The
// vector path writes 8 floats where 6 belong and relies on the next write
// (or 8 floats of slack after the buffer) to cover the two extra.
void pack_strips(const float* X, int64_t ldx, int64_t rows, int64_t kc, float* out) noexcept {
  for (int64_t s0 = 0; s0 < rows; s0 += kStripRows, out += kStripRows * kc) {
    const float* x = X + s0 * ldx;
    const int64_t n = std::min(kStripRows, rows - s0);
    int64_t k = 0;
    if (n == kStripRows) {
      for (; k + 8 <= kc; k += 8) {
        __m256 r0 = _mm256_loadu_ps(x + k), r1 = _mm256_loadu_ps(x + ldx + k);
        __m256 r2 = _mm256_loadu_ps(x + 2 * ldx + k), r3 = _mm256_loadu_ps(x + 3 * ldx + k);
        __m256 r4 = _mm256_loadu_ps(x + 4 * ldx + k), r5 = _mm256_loadu_ps(x + 5 * ldx + k);
        __m256 r6 = _mm256_setzero_ps(), r7 = _mm256_setzero_ps();
        transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
        float* o = out + k * kStripRows;
        _mm256_storeu_ps(o, r0);
        _mm256_storeu_ps(o + 6, r1);
        _mm256_storeu_ps(o + 12, r2);
        _mm256_storeu_ps(o + 18, r3);
        _mm256_storeu_ps(o + 24, r4);
        _mm256_storeu_ps(o + 30, r5);
        _mm256_storeu_ps(o + 36, r6);
        _mm256_storeu_ps(o + 42, r7);
      }
    }
    for (; k < kc; ++k)
      for (int64_t i = 0; i < kStripRows; ++i) out[k * kStripRows + i] = i < n ? x[i * ldx + k] : 0.0f;
  }
}

// c[6 x 16] (row stride ldc) = (accumulate ? c : 0) + sum over k < kc of
// a[k][i] * b[k][j], then + bias[j] when bias is not null. One fused
// multiply-add per product, in depth order: every output's arithmetic is
// the same wherever it falls.
#define VOCARIN_ROW(i)                                \
  x = _mm256_broadcast_ss(a + (i));                   \
  c##i##0 = _mm256_fmadd_ps(x, b0, c##i##0);          \
  c##i##1 = _mm256_fmadd_ps(x, b1, c##i##1);

void block_6x16(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool accumulate,
                const float* bias, const float* next_c = nullptr) noexcept {
  // The next block's outputs are read and written from memory or the last
  // cache level: asked for now, they arrive while this block multiplies.
  if (next_c != nullptr)
    for (int64_t i = 0; i < kStripRows; ++i) {
      _mm_prefetch(reinterpret_cast<const char*>(next_c + i * ldc), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(next_c + i * ldc + kPanelColumns - 1), _MM_HINT_T0);
    }
  __m256 c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
  if (accumulate) {
    c00 = _mm256_loadu_ps(c), c01 = _mm256_loadu_ps(c + 8);
    c10 = _mm256_loadu_ps(c + ldc), c11 = _mm256_loadu_ps(c + ldc + 8);
    c20 = _mm256_loadu_ps(c + 2 * ldc), c21 = _mm256_loadu_ps(c + 2 * ldc + 8);
    c30 = _mm256_loadu_ps(c + 3 * ldc), c31 = _mm256_loadu_ps(c + 3 * ldc + 8);
    c40 = _mm256_loadu_ps(c + 4 * ldc), c41 = _mm256_loadu_ps(c + 4 * ldc + 8);
    c50 = _mm256_loadu_ps(c + 5 * ldc), c51 = _mm256_loadu_ps(c + 5 * ldc + 8);
  } else {
    c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_ps();
  }
#pragma GCC unroll 4
  for (int64_t k = 0; k < kc; ++k) {
    const __m256 b0 = _mm256_load_ps(b), b1 = _mm256_load_ps(b + 8);
    __m256 x;
    VOCARIN_ROW(0)
    VOCARIN_ROW(1)
    VOCARIN_ROW(2)
    VOCARIN_ROW(3)
    VOCARIN_ROW(4)
    VOCARIN_ROW(5)
    a += kStripRows;
    b += kPanelColumns;
  }
  if (bias != nullptr) {
    const __m256 d0 = _mm256_loadu_ps(bias), d1 = _mm256_loadu_ps(bias + 8);
    c00 = _mm256_add_ps(c00, d0), c01 = _mm256_add_ps(c01, d1);
    c10 = _mm256_add_ps(c10, d0), c11 = _mm256_add_ps(c11, d1);
    c20 = _mm256_add_ps(c20, d0), c21 = _mm256_add_ps(c21, d1);
    c30 = _mm256_add_ps(c30, d0), c31 = _mm256_add_ps(c31, d1);
    c40 = _mm256_add_ps(c40, d0), c41 = _mm256_add_ps(c41, d1);
    c50 = _mm256_add_ps(c50, d0), c51 = _mm256_add_ps(c51, d1);
  }
  _mm256_storeu_ps(c, c00), _mm256_storeu_ps(c + 8, c01);
  _mm256_storeu_ps(c + ldc, c10), _mm256_storeu_ps(c + ldc + 8, c11);
  _mm256_storeu_ps(c + 2 * ldc, c20), _mm256_storeu_ps(c + 2 * ldc + 8, c21);
  _mm256_storeu_ps(c + 3 * ldc, c30), _mm256_storeu_ps(c + 3 * ldc + 8, c31);
  _mm256_storeu_ps(c + 4 * ldc, c40), _mm256_storeu_ps(c + 4 * ldc + 8, c41);
  _mm256_storeu_ps(c + 5 * ldc, c50), _mm256_storeu_ps(c + 5 * ldc + 8, c51);
}
#undef VOCARIN_ROW

// The same block where fewer than 6 rows or 16 columns of c exist: through
// a full-size copy, with the same arithmetic.
void edge_block(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, int64_t rows, int64_t cols,
                bool accumulate, const float* bias) noexcept {
  alignas(32) float tile[kStripRows * kPanelColumns] = {};
  alignas(32) float padded_bias[kPanelColumns] = {};
  if (accumulate)
    for (int64_t i = 0; i < rows; ++i) std::memcpy(tile + i * kPanelColumns, c + i * ldc, cols * sizeof(float));
  if (bias != nullptr) std::memcpy(padded_bias, bias, cols * sizeof(float));
  block_6x16(kc, a, b, tile, kPanelColumns, accumulate, bias != nullptr ? padded_bias : nullptr);
  for (int64_t i = 0; i < rows; ++i) std::memcpy(c + i * ldc, tile + i * kPanelColumns, cols * sizeof(float));
}

// Rows of a row-major factor read as its columns (Y = X · Wᵀ).
class TransposedRows final : public Factor {
 public:
  TransposedRows(const float* w, int64_t ld) : w_(w), ld_(ld) {}
  void pack(int64_t n0, int64_t nc, int64_t k0, int64_t kc, float* out) const noexcept override {
    for (int64_t j = 0; j < nc; j += kPanelColumns, out += kc * kPanelColumns)
      pack_panel_rows(w_ + (n0 + j) * ld_ + k0, ld_, std::min(kPanelColumns, nc - j), kc, out);
  }

 private:
  const float* w_;
  int64_t ld_;
};

// A row-major K x N factor read as it is (Y = X · W).
class PlainRows final : public Factor {
 public:
  PlainRows(const float* w, int64_t ld) : w_(w), ld_(ld) {}
  void pack(int64_t n0, int64_t nc, int64_t k0, int64_t kc, float* out) const noexcept override {
    for (int64_t j = 0; j < nc; j += kPanelColumns, out += kc * kPanelColumns) {
      const int64_t n = std::min(kPanelColumns, nc - j);
      for (int64_t k = 0; k < kc; ++k) {
        const float* row = w_ + (k0 + k) * ld_ + n0 + j;
        float* o = out + k * kPanelColumns;
        if (n == kPanelColumns) {
          _mm256_store_ps(o, _mm256_loadu_ps(row));
          _mm256_store_ps(o + 8, _mm256_loadu_ps(row + 8));
        } else {
          for (int64_t i = 0; i < kPanelColumns; ++i) o[i] = i < n ? row[i] : 0.0f;
        }
      }
    }
  }

 private:
  const float* w_;
  int64_t ld_;
};

}  // namespace

void pack_panel_rows(const float* rows, int64_t ld, int64_t n, int64_t kc, float* out) noexcept {
  int64_t k = 0;
  for (; k + 8 <= kc; k += 8) {
    for (int64_t half = 0; half < 2; ++half) {
      const int64_t j = half * 8;
      __m256 r0 = row_or_zero(rows, ld, j, n, k), r1 = row_or_zero(rows, ld, j + 1, n, k);
      __m256 r2 = row_or_zero(rows, ld, j + 2, n, k), r3 = row_or_zero(rows, ld, j + 3, n, k);
      __m256 r4 = row_or_zero(rows, ld, j + 4, n, k), r5 = row_or_zero(rows, ld, j + 5, n, k);
      __m256 r6 = row_or_zero(rows, ld, j + 6, n, k), r7 = row_or_zero(rows, ld, j + 7, n, k);
      transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
      float* o = out + k * kPanelColumns + j;
      _mm256_store_ps(o, r0);
      _mm256_store_ps(o + kPanelColumns, r1);
      _mm256_store_ps(o + 2 * kPanelColumns, r2);
      _mm256_store_ps(o + 3 * kPanelColumns, r3);
      _mm256_store_ps(o + 4 * kPanelColumns, r4);
      _mm256_store_ps(o + 5 * kPanelColumns, r5);
      _mm256_store_ps(o + 6 * kPanelColumns, r6);
      _mm256_store_ps(o + 7 * kPanelColumns, r7);
    }
  }
  for (; k < kc; ++k)
    for (int64_t j = 0; j < kPanelColumns; ++j) out[k * kPanelColumns + j] = j < n ? rows[j * ld + k] : 0.0f;
}

namespace {

// Eight consecutive values of row j as F32, from a converter that reads
// eight values at depth k of a row; zeros for a row past the n that exist.
template <class Load8>
void pack_panel_converted(int64_t n, int64_t kc, float* out, Load8 load8) noexcept {
  int64_t k = 0;
  for (; k + 8 <= kc; k += 8) {
    for (int64_t half = 0; half < 2; ++half) {
      const int64_t j = half * 8;
      __m256 r[8];
      for (int64_t i = 0; i < 8; ++i) r[i] = j + i < n ? load8(j + i, k) : _mm256_setzero_ps();
      transpose8(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
      float* o = out + k * kPanelColumns + j;
      for (int64_t i = 0; i < 8; ++i) _mm256_store_ps(o + i * kPanelColumns, r[i]);
    }
  }
  if (k < kc) {
    // The last depths (fewer than 8): through a row of 8 padded with zeros.
    alignas(32) float tail[kPanelColumns][8] = {};
    for (int64_t j = 0; j < n; ++j) _mm256_store_ps(tail[j], load8(j, k));
    for (; k < kc; ++k)
      for (int64_t j = 0; j < kPanelColumns; ++j) out[k * kPanelColumns + j] = tail[j][k % 8];
  }
}

}  // namespace

void pack_panel_f16(const uint16_t* rows, int64_t ld, int64_t n, int64_t kc, float* out) noexcept {
  pack_panel_converted(n, kc, out, [&](int64_t j, int64_t k) {
    const uint16_t* row = rows + j * ld + k;
    if (k + 8 <= kc) return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
    alignas(16) uint16_t part[8] = {};
    std::memcpy(part, row, static_cast<size_t>(kc - k) * sizeof(uint16_t));
    return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(part)));
  });
}

void pack_panel_q8_0(const void* rows, size_t row_bytes, int64_t n, int64_t kc, float* out) noexcept {
  constexpr int64_t kBlock = 32, kBlockBytes = 2 + kBlock;
  const auto* bytes = static_cast<const uint8_t*>(rows);
  pack_panel_converted(n, kc, out, [&](int64_t j, int64_t k) {
    const uint8_t* block = bytes + j * row_bytes + (k / kBlock) * kBlockBytes;
    uint16_t half = 0;
    std::memcpy(&half, block, sizeof half);
    const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 2 + k % kBlock));
    return _mm256_mul_ps(_mm256_set1_ps(_cvtsh_ss(half)), _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)));
  });
}

void residual_row(float* y, const float* r, float scale, int64_t n) noexcept {
  const __m256 s = _mm256_set1_ps(scale);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(y + i);
    if (scale != 1.0f) {
      v = _mm256_mul_ps(v, s);
      // The scaled value is rounded before the sum, as two operations
      // round it: the compiler may not fuse them into one multiply-add.
      __asm__("" : "+x"(v));
    }
    _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(r + i), v));
  }
  for (; i < n; ++i) {
    volatile float v = scale != 1.0f ? y[i] * scale : y[i];
    y[i] = r[i] + v;
  }
}

void finish_row(const Finish& finish, float* y, int64_t m, int64_t n, int64_t j0) noexcept {
  if (finish.kind == Finish::Kind::kSilu)
    silu_row(y, n);
  else if (finish.kind == Finish::Kind::kGelu)
    gelu_erf_row(y, y, n);
  else if (finish.kind == Finish::Kind::kResidual)
    residual_row(y, finish.residual + m * finish.ld_residual + j0, finish.scale, n);
}

void multiply(int64_t M, int64_t n0, int64_t nc, int64_t K, const float* X, int64_t ldx, const Factor& f,
              const float* bias, float* Y, int64_t ldy, const Finish& finish) noexcept {
  if (wide_kernel_on()) return multiply_avx512(M, n0, nc, K, X, ldx, f, bias, Y, ldy, finish);
  if (M <= 0 || nc <= 0) return;
  if (K <= 0) {
    for (int64_t m = 0; m < M; ++m) {
      for (int64_t j = 0; j < nc; ++j) Y[m * ldy + j] = bias != nullptr ? bias[j] : 0.0f;
      finish_row(finish, Y + m * ldy, m, nc, 0);
    }
    return;
  }
  float* packed_factor = t_factor.get(static_cast<size_t>(kBlockColumns * kDepthSlice));
  float* packed_rows = t_rows.get(static_cast<size_t>(kRowBlock * kDepthSlice + 8));
  for (int64_t jc = 0; jc < nc; jc += kBlockColumns) {
    const int64_t columns = std::min(kBlockColumns, nc - jc);
    for (int64_t pc = 0; pc < K; pc += kDepthSlice) {
      const int64_t kc = std::min(kDepthSlice, K - pc);
      const bool accumulate = pc > 0;
      const bool last = pc + kc == K;
      int64_t panel_stride = kc * kPanelColumns;
      const float* factor_block = f.packed(n0 + jc, pc, &panel_stride);
      if (factor_block == nullptr) {
        f.pack(n0 + jc, columns, pc, kc, packed_factor);
        factor_block = packed_factor;
      }
      for (int64_t ic = 0; ic < M; ic += kRowBlock) {
        const int64_t rows = std::min(kRowBlock, M - ic);
        pack_strips(X + ic * ldx + pc, ldx, rows, kc, packed_rows);
        for (int64_t j = 0; j < columns; j += kPanelColumns) {
          const int64_t cols = std::min(kPanelColumns, columns - j);
          const float* panel = factor_block + (j / kPanelColumns) * panel_stride;
          const float* b = last && bias != nullptr ? bias + jc + j : nullptr;
          for (int64_t s = 0; s < rows; s += kStripRows) {
            const float* strip = packed_rows + (s / kStripRows) * kc * kStripRows;
            float* y = Y + (ic + s) * ldy + jc + j;
            const int64_t r = std::min(kStripRows, rows - s);
            if (r == kStripRows && cols == kPanelColumns)
              block_6x16(kc, strip, panel, y, ldy, accumulate, b,
                         accumulate && s + 2 * kStripRows <= rows ? y + kStripRows * ldy : nullptr);
            else
              edge_block(kc, strip, panel, y, ldy, r, cols, accumulate, b);
          }
        }
        if (last && finish.kind != Finish::Kind::kNone)
          for (int64_t i = 0; i < rows; ++i) finish_row(finish, Y + (ic + i) * ldy + jc, ic + i, columns, jc);
      }
    }
  }
}

void pack_transposed(PackedFactor& out, const float* w, int64_t ldw, int64_t n, int64_t k) {
  out.pack_from(TransposedRows(w, ldw), n, k);
}

void pack_plain(PackedFactor& out, const float* w, int64_t ldw, int64_t k, int64_t n) {
  out.pack_from(PlainRows(w, ldw), n, k);
}

}  // namespace transcribe::products
