// Compiled for AVX2 with FMA (CMakeLists.txt): nothing here may run before
// gemm_available() said yes.
//
// A depth-wise 2-D convolution of one channel's map, eight outputs of a row
// at a time. Each source row is first laid out as its `stride_x` phases
// (phase r holds the zero-padded row's values r, r + s, r + 2s, ...), so a
// tap reads eight consecutive floats of one phase with a plain load. Every
// output is the sum of its taps in row-major kernel order, one fused
// multiply-add each, starting from zero; taps that fall in the padding are
// skipped in those lanes (not added as zeros), as the scalar convolution
// skips them, so the values match it bit for bit whatever the kernel holds.
#include "products/gemm.hpp"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

namespace transcribe::products {

namespace {

constexpr int64_t kLanes = 8;

int64_t round_up(int64_t n, int64_t m) noexcept { return (n + m - 1) / m * m; }

// Floats of one phase of a source row: every lane of every output block
// (the row's outputs rounded up to whole blocks) plus the kernel's reach,
// rounded up to whole blocks.
int64_t phase_floats(const DepthwiseMap& m) noexcept {
  return round_up(round_up(m.dst_w, kLanes) + (m.knl_w - 1) * m.dil_x / m.stride_x + 1, kLanes);
}

// Source rows the output rows [y0, y1) read: [first, last], clipped to the
// map (empty where every row falls in the padding).
void source_rows(const DepthwiseMap& m, int64_t y0, int64_t y1, int64_t& first, int64_t& last) noexcept {
  first = std::max<int64_t>(0, y0 * m.stride_y - m.pad_y);
  last = std::min<int64_t>(m.src_h - 1, (y1 - 1) * m.stride_y - m.pad_y + (m.knl_h - 1) * m.dil_y);
}

// Source row `row` (src_w floats) as its phases, phase r at out + r * len.
void lay_out_phases(const float* row, const DepthwiseMap& m, int64_t len, float* padded, float* out) noexcept {
  const int64_t s = m.stride_x;
  float* p = s == 1 ? out : padded;  // stride 1: the padded row is its only phase
  const int64_t total = s * len;
  const int64_t lead = std::min<int64_t>(m.pad_x, total);
  const int64_t kept = std::clamp<int64_t>(total - lead, 0, m.src_w);
  std::fill(p, p + lead, 0.0f);
  std::memcpy(p + lead, row, static_cast<size_t>(kept) * sizeof(float));
  std::fill(p + lead + kept, p + total, 0.0f);
  if (s == 1) return;
#if defined(__AVX2__) && defined(__FMA__)
  if (s == 2) {
    for (int64_t i = 0; i < len; i += kLanes) {
      const __m256 lo = _mm256_loadu_ps(p + 2 * i);
      const __m256 hi = _mm256_loadu_ps(p + 2 * i + kLanes);
      // Within each 128-bit half: evens (or odds) of lo then of hi; the
      // 64-bit permutation puts the halves in order.
      const __m256 even = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
      const __m256 odd = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
      _mm256_storeu_ps(out + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8)));
      _mm256_storeu_ps(out + len + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), 0xD8)));
    }
    return;
  }
#endif
  for (int64_t r = 0; r < s; ++r)
    for (int64_t i = 0; i < len; ++i) out[r * len + i] = p[i * s + r];
}

// A source row an output row reads: its phases and its kernel row.
struct TapRow {
  const float* phases;
  const float* taps;
};

#if defined(__AVX2__) && defined(__FMA__)

// NB consecutive blocks of eight outputs from x0 on. Masked: some lane of
// some tap falls in the padding, and such a tap leaves that lane's sum as
// it was. KW, S and D, where not 0, are the kernel's width, stride and
// dilation along the row known when compiling (the stem's 3, 2, 1), so the
// taps unroll.
template <int KW, int S, int D, int NB, bool Masked>
void output_blocks(const TapRow* rows, int64_t n_rows, const DepthwiseMap& m, int64_t len, int64_t x0,
                   float* out) noexcept {
  const int64_t knl_w = KW != 0 ? KW : m.knl_w, stride = S != 0 ? S : m.stride_x, dil = D != 0 ? D : m.dil_x;
  __m256 acc[NB];
  for (int b = 0; b < NB; ++b) acc[b] = _mm256_setzero_ps();
  const __m256i lane_step = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                               _mm256_set1_epi32(static_cast<int>(stride)));
  const __m256i below = _mm256_set1_epi32(-1);
  const __m256i width = _mm256_set1_epi32(static_cast<int>(m.src_w));
  for (int64_t t = 0; t < n_rows; ++t) {
    // Tap kx reads phase (kx * dil_x) % stride_x from (kx * dil_x) /
    // stride_x on, stepped here without a division.
    int64_t phase = 0, shift = 0;
    for (int64_t kx = 0, reach = 0; kx < knl_w; ++kx, reach += dil) {
      if (kx > 0) {
        phase += dil;
        while (phase >= stride) {
          phase -= stride;
          ++shift;
        }
      }
      const float* a = rows[t].phases + phase * len + shift + x0;
      const __m256 w = _mm256_broadcast_ss(rows[t].taps + kx);
      for (int b = 0; b < NB; ++b) {
        const __m256 sum = _mm256_fmadd_ps(w, _mm256_loadu_ps(a + b * kLanes), acc[b]);
        if constexpr (Masked) {
          // The source column of each lane; in the map where 0 <= q < src_w.
          const __m256i q = _mm256_add_epi32(
              _mm256_set1_epi32(static_cast<int>((x0 + b * kLanes) * stride + reach - m.pad_x)), lane_step);
          const __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi32(q, below), _mm256_cmpgt_epi32(width, q));
          acc[b] = _mm256_blendv_ps(acc[b], sum, _mm256_castsi256_ps(inside));
        } else {
          acc[b] = sum;
        }
      }
    }
  }
  for (int b = 0; b < NB; ++b) {
    const int64_t x = x0 + b * kLanes;
    if (x + kLanes <= m.dst_w) {
      _mm256_storeu_ps(out + x, acc[b]);
    } else {
      alignas(32) float tail[kLanes];
      _mm256_store_ps(tail, acc[b]);
      std::memcpy(out + x, tail, static_cast<size_t>(m.dst_w - x) * sizeof(float));
    }
  }
}

template <int KW, int S, int D>
void output_row(const TapRow* rows, int64_t n_rows, const DepthwiseMap& m, int64_t len, float* out) noexcept {
  const int64_t blocks = (m.dst_w + kLanes - 1) / kLanes;
  // Blocks whose every lane and tap reads inside the map: [clean0, clean1).
  int64_t clean0 = 0;
  while (clean0 < blocks && clean0 * kLanes * m.stride_x < m.pad_x) ++clean0;
  int64_t clean1 = blocks;
  while (clean1 > clean0 &&
         ((clean1 - 1) * kLanes + kLanes - 1) * m.stride_x + (m.knl_w - 1) * m.dil_x - m.pad_x >= m.src_w)
    --clean1;
  for (int64_t b = 0; b < clean0; ++b) output_blocks<KW, S, D, 1, true>(rows, n_rows, m, len, b * kLanes, out);
  int64_t b = clean0;
  for (; b + 4 <= clean1; b += 4) output_blocks<KW, S, D, 4, false>(rows, n_rows, m, len, b * kLanes, out);
  switch (clean1 - b) {
    case 3: output_blocks<KW, S, D, 3, false>(rows, n_rows, m, len, b * kLanes, out); break;
    case 2: output_blocks<KW, S, D, 2, false>(rows, n_rows, m, len, b * kLanes, out); break;
    case 1: output_blocks<KW, S, D, 1, false>(rows, n_rows, m, len, b * kLanes, out); break;
    default: break;
  }
  for (b = clean1; b < blocks; ++b) output_blocks<KW, S, D, 1, true>(rows, n_rows, m, len, b * kLanes, out);
}

void output_row(const TapRow* rows, int64_t n_rows, const DepthwiseMap& m, int64_t len, float* out) noexcept {
  if (m.knl_w == 3 && m.stride_x == 2 && m.dil_x == 1)
    output_row<3, 2, 1>(rows, n_rows, m, len, out);
  else
    output_row<0, 0, 0>(rows, n_rows, m, len, out);
}

#else

void output_row(const TapRow* rows, int64_t n_rows, const DepthwiseMap& m, int64_t len, float* out) noexcept {
  for (int64_t x = 0; x < m.dst_w; ++x) {
    float sum = 0.0f;
    for (int64_t t = 0; t < n_rows; ++t)
      for (int64_t kx = 0; kx < m.knl_w; ++kx) {
        const int64_t q = x * m.stride_x + kx * m.dil_x - m.pad_x;
        if (q < 0 || q >= m.src_w) continue;
        const int64_t reach = kx * m.dil_x;
        sum = std::fma(rows[t].taps[kx], rows[t].phases[(reach % m.stride_x) * len + reach / m.stride_x + x], sum);
      }
    out[x] = sum;
  }
}

#endif

}  // namespace

int64_t conv2d_dw_scratch(const DepthwiseMap& m, int64_t rows) noexcept {
  const int64_t reach = std::min<int64_t>(m.src_h, (rows - 1) * m.stride_y + (m.knl_h - 1) * m.dil_y + 1);
  return (reach + 1) * m.stride_x * phase_floats(m);
}

void conv2d_dw_rows(const float* src, const float* knl, const DepthwiseMap& m, int64_t y0, int64_t y1, float* dst,
                    float* scratch) noexcept {
  const int64_t len = phase_floats(m);
  const int64_t row_floats = m.stride_x * len;
  int64_t first = 0, last = -1;
  source_rows(m, y0, y1, first, last);
  float* padded = scratch;
  float* phases = scratch + row_floats;
  for (int64_t r = first; r <= last; ++r)
    lay_out_phases(src + r * m.src_w, m, len, padded, phases + (r - first) * row_floats);
  TapRow rows[kConv2dDwMostKernelRows];
  for (int64_t y = y0; y < y1; ++y) {
    int64_t n = 0;
    for (int64_t ky = 0; ky < m.knl_h; ++ky) {
      const int64_t r = y * m.stride_y + ky * m.dil_y - m.pad_y;
      if (r >= 0 && r < m.src_h) rows[n++] = {phases + (r - first) * row_floats, knl + ky * m.knl_w};
    }
    output_row(rows, n, m, len, dst + y * m.dst_w);
  }
}

}  // namespace transcribe::products
