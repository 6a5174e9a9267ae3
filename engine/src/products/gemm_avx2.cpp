// Compiled for AVX2 with FMA (CMakeLists.txt): nothing here may run before
// gemm_available() said yes.
#include "products/gemm.hpp"

#if defined(__F16C__) || defined(__AVX2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace transcribe::products {

namespace {

float widen_half(uint16_t h) noexcept {
  float f = 0.0f;
  f16_to_f32(&h, &f, 1);
  return f;
}

#if defined(__AVX2__) && defined(__FMA__)
// e^x for x <= 0 (scores minus their row's largest): x = n ln 2 + r with
// |r| <= ln 2 / 2, e^r by its degree-6 Taylor polynomial (relative error
// below 2e-7), times 2^n built in the exponent bits; below -87 (and for
// minus infinity) zero.
__m256 exp_nonpositive(__m256 x) noexcept {
  const __m256 low = _mm256_set1_ps(-87.0f);
  const __m256 zero_mask = _mm256_cmp_ps(x, low, _CMP_LT_OQ);
  x = _mm256_max_ps(x, low);
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.0f / 720.0f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 e = _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
  return _mm256_andnot_ps(zero_mask, e);
}

float horizontal_max(__m256 v) noexcept {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

float horizontal_sum(__m256 v) noexcept {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}
#endif

// erf by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7): with
// t = 1 / (1 + p |x|), erf |x| = 1 - t (a1 + t (a2 + t (a3 + t (a4 + t a5))))
// e^(-x^2), odd in x.
constexpr float kErfP = 0.3275911f;
constexpr float kErfA1 = 0.254829592f, kErfA2 = -0.284496736f, kErfA3 = 1.421413741f, kErfA4 = -1.453152027f,
                kErfA5 = 1.061405429f;

float erf_scalar(float x) noexcept {
  const float a = std::fabs(x);
  const float t = 1.0f / (1.0f + kErfP * a);
  const float poly = t * (kErfA1 + t * (kErfA2 + t * (kErfA3 + t * (kErfA4 + t * kErfA5))));
  const float e = 1.0f - poly * std::exp(-a * a);
  return x < 0.0f ? -e : e;
}

}  // namespace

void gelu_erf_row(const float* in, float* out, int64_t n) noexcept {
  constexpr float kInvSqrt2 = 0.70710678118654752f;
  int64_t i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  const __m256 one = _mm256_set1_ps(1.0f);
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(in + i);
    const __m256 z = _mm256_mul_ps(x, _mm256_set1_ps(kInvSqrt2));
    const __m256 a = _mm256_andnot_ps(sign_bit, z);
    const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(_mm256_set1_ps(kErfP), a, one));
    __m256 poly = _mm256_fmadd_ps(_mm256_set1_ps(kErfA5), t, _mm256_set1_ps(kErfA4));
    poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(kErfA3));
    poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(kErfA2));
    poly = _mm256_fmadd_ps(poly, t, _mm256_set1_ps(kErfA1));
    poly = _mm256_mul_ps(poly, t);
    const __m256 gauss = exp_nonpositive(_mm256_mul_ps(_mm256_sub_ps(_mm256_setzero_ps(), a), a));
    const __m256 e = _mm256_fnmadd_ps(poly, gauss, one);
    const __m256 erf = _mm256_or_ps(e, _mm256_and_ps(sign_bit, z));  // the sign of z
    _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_mul_ps(x, _mm256_set1_ps(0.5f)), _mm256_add_ps(one, erf)));
  }
#endif
  for (; i < n; ++i) out[i] = 0.5f * in[i] * (1.0f + erf_scalar(in[i] * kInvSqrt2));
}

void softmax_row(float* s, int64_t n, float scale, const float* mask_f32, const uint16_t* mask_f16) noexcept {
  float largest = -INFINITY;
  int64_t i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  const __m256 vscale = _mm256_set1_ps(scale);
  __m256 vmax = _mm256_set1_ps(-INFINITY);
  for (; i + 8 <= n; i += 8) {
    __m256 m = _mm256_setzero_ps();
    if (mask_f32 != nullptr) m = _mm256_loadu_ps(mask_f32 + i);
    if (mask_f16 != nullptr) m = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask_f16 + i)));
    const __m256 v = _mm256_fmadd_ps(_mm256_loadu_ps(s + i), vscale, m);
    _mm256_storeu_ps(s + i, v);
    vmax = _mm256_max_ps(vmax, v);
  }
  largest = horizontal_max(vmax);
#endif
  for (; i < n; ++i) {
    float m = 0.0f;
    if (mask_f32 != nullptr) m = mask_f32[i];
    if (mask_f16 != nullptr) m = widen_half(mask_f16[i]);
    s[i] = s[i] * scale + m;
    largest = std::max(largest, s[i]);
  }
  if (largest == -INFINITY) {
    std::fill(s, s + n, 0.0f);
    return;
  }
  float sum = 0.0f;
  i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  const __m256 vlargest = _mm256_set1_ps(largest);
  __m256 vsum = _mm256_setzero_ps();
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(s + i), vlargest));
    _mm256_storeu_ps(s + i, e);
    vsum = _mm256_add_ps(vsum, e);
  }
  sum = horizontal_sum(vsum);
#endif
  for (; i < n; ++i) {
    s[i] = std::exp(s[i] - largest);
    sum += s[i];
  }
  const float inverse = 1.0f / sum;
  i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  const __m256 vinverse = _mm256_set1_ps(inverse);
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(s + i, _mm256_mul_ps(_mm256_loadu_ps(s + i), vinverse));
#endif
  for (; i < n; ++i) s[i] *= inverse;
}

namespace {

float sigmoid_scalar(float x) noexcept { return 1.0f / (1.0f + std::exp(-x)); }

#if defined(__AVX2__) && defined(__FMA__)
__m256 sigmoid(__m256 x) noexcept {
  const __m256 one = _mm256_set1_ps(1.0f);
  // e = e^-|x|: sigmoid(x) is 1 / (1 + e) for x >= 0, e / (1 + e) below.
  const __m256 e = exp_nonpositive(_mm256_or_ps(x, _mm256_set1_ps(-0.0f)));
  const __m256 inverse = _mm256_div_ps(one, _mm256_add_ps(one, e));
  const __m256 negative = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
  return _mm256_blendv_ps(inverse, _mm256_mul_ps(e, inverse), negative);
}
#endif

}  // namespace

// The remainder of a row goes through the same vector arithmetic (in a
// padded copy): a value's bits never depend on where a thread's share of
// the row ends.
void silu_row(float* y, int64_t n) noexcept {
  int64_t i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(y + i);
    _mm256_storeu_ps(y + i, _mm256_mul_ps(x, sigmoid(x)));
  }
  if (i < n) {
    alignas(32) float v[8] = {};
    std::memcpy(v, y + i, static_cast<size_t>(n - i) * sizeof(float));
    const __m256 x = _mm256_load_ps(v);
    _mm256_store_ps(v, _mm256_mul_ps(x, sigmoid(x)));
    std::memcpy(y + i, v, static_cast<size_t>(n - i) * sizeof(float));
  }
#else
  for (; i < n; ++i) y[i] = y[i] * sigmoid_scalar(y[i]);
#endif
}

void glu_transposed(const float* y, int64_t ldy, int64_t C, int64_t t0, int64_t t1, float* out,
                    int64_t ldo) noexcept {
  for (int64_t t = t0; t < t1; ++t) {
    const float* row = y + t * ldy;
    float* o = out + (t - t0);
    int64_t c = 0;
#if defined(__AVX2__) && defined(__FMA__)
    alignas(32) float v[8];
    for (; c + 8 <= C; c += 8) {
      _mm256_store_ps(v, _mm256_mul_ps(_mm256_loadu_ps(row + c), sigmoid(_mm256_loadu_ps(row + C + c))));
      for (int i = 0; i < 8; ++i) o[(c + i) * ldo] = v[i];
    }
#endif
    for (; c < C; ++c) o[c * ldo] = row[c] * sigmoid_scalar(row[C + c]);
  }
}

void depthwise_affine_silu(const float* g, int64_t ldg, int64_t t_in, int64_t C, const float* w, int64_t K,
                           int64_t pad, const float* bias, const float* scale, const float* shift, int64_t t0,
                           int64_t t1, float* out, int64_t ldo) noexcept {
  // One channel's outputs of the block, then its affine and SiLU; times
  // whose taps all fall inside the row eight at a time, the others one by
  // one with the same fused multiply-adds in the same order.
  thread_local std::vector<float> row;
  const int64_t n = t1 - t0;
  if (row.size() < static_cast<size_t>(n + 8)) row.resize(static_cast<size_t>(n + 8));
  for (int64_t c = 0; c < C; ++c) {
    const float* x = g + c * ldg;
    const float* taps = w + c * K;
    int64_t t = t0;
    const int64_t inner_first = std::max(t0, pad), inner_last = std::min(t1, t_in + pad - K + 1);
    auto one = [&](int64_t at) {
      float acc = 0.0f;
      for (int64_t k = 0; k < K; ++k) {
        const int64_t i = at + k - pad;
        if (i >= 0 && i < t_in) acc = std::fma(x[i], taps[k], acc);
      }
      row[static_cast<size_t>(at - t0)] = acc;
    };
    for (; t < std::min(inner_first, t1); ++t) one(t);
#if defined(__AVX2__) && defined(__FMA__)
    for (; t + 8 <= inner_last; t += 8) {
      __m256 acc = _mm256_setzero_ps();
      for (int64_t k = 0; k < K; ++k)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(x + t + k - pad), _mm256_set1_ps(taps[k]), acc);
      _mm256_storeu_ps(row.data() + (t - t0), acc);
    }
#endif
    for (; t < t1; ++t) one(t);
    const float b = bias != nullptr ? bias[c] : 0.0f;
    int64_t i = 0;
#if defined(__AVX2__) && defined(__FMA__)
    for (int64_t j = n; j < n + 8; ++j) row[static_cast<size_t>(j)] = 0.0f;
    const __m256 vb = _mm256_set1_ps(b), vs = _mm256_set1_ps(scale[c]), vh = _mm256_set1_ps(shift[c]);
    alignas(32) float v[8];
    for (; i < n; i += 8) {
      const __m256 z = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(row.data() + i), vb), vs, vh);
      _mm256_store_ps(v, _mm256_mul_ps(z, sigmoid(z)));
      for (int64_t j = 0; j < 8 && i + j < n; ++j) out[(i + j) * ldo + c] = v[j];
    }
#else
    for (; i < n; ++i) {
      const float z = std::fma(row[static_cast<size_t>(i)] + b, scale[c], shift[c]);
      out[i * ldo + c] = z * sigmoid_scalar(z);
    }
#endif
  }
}

void add_row(float* y, const float* b, int64_t n) noexcept {
  // The compiler vectorizes this for the file's instruction set.
  for (int64_t i = 0; i < n; ++i) y[i] += b[i];
}

void f16_to_f32(const uint16_t* in, float* out, int64_t n) noexcept {
  int64_t i = 0;
#if defined(__F16C__)
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  for (; i < n; ++i) out[i] = _cvtsh_ss(in[i]);
#else
  // Processors without F16C never reach the kernel; this keeps the file
  // building for them.
  for (; i < n; ++i) {
    const uint32_t sign = static_cast<uint32_t>(in[i] & 0x8000u) << 16;
    uint32_t exponent = (in[i] >> 10) & 0x1fu;
    uint32_t mantissa = in[i] & 0x3ffu;
    uint32_t bits = sign;
    if (exponent == 0x1fu) {
      bits |= 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
      bits |= ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa != 0) {
      exponent = 113;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      bits |= (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
    std::memcpy(out + i, &bits, sizeof bits);
  }
#endif
}

}  // namespace transcribe::products

namespace transcribe::products {

namespace {

// a * b with its rounding kept: the barrier stops the compiler from fusing
// the product into a following addition, which would round once where the
// separate operations round twice.
#if defined(__AVX2__) && defined(__FMA__)
__m256 rounded_product(__m256 a, __m256 b) noexcept {
  __m256 p = _mm256_mul_ps(a, b);
  __asm__("" : "+x"(p));
  return p;
}
#endif

float rounded_product(float a, float b) noexcept {
  float p = a * b;
#if defined(__x86_64__) || defined(__i386__)
  __asm__("" : "+x"(p));
#elif defined(__aarch64__)
  __asm__("" : "+w"(p));
#endif
  return p;
}

}  // namespace

void layer_norm_row(const float* x, int64_t n, float eps, const float* w, const float* b, float* out) noexcept {
  // The sum in double, as ggml's normalisation sums, though over four lanes
  // where ggml adds one value after the other: the F32 mean it rounds to
  // is the same but where the exact sum lies next to a rounding boundary.
  double sum = 0.0;
  int64_t i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
  for (; i + 8 <= n; i += 8) {
    s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm_loadu_ps(x + i)));
    s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4)));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(s0, s1));
  sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#endif
  for (; i < n; ++i) sum += static_cast<double>(x[i]);
  const float mean = static_cast<float>(sum) / static_cast<float>(n);

  // The variance of x - mean as ggml's AVX2 code sums it: the squares of
  // eight values summed in F32 (halves, then pairs, then the last two),
  // each such sum added in double; the remainder's squares one by one.
  double squares = 0.0;
  i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  const __m256 vmean = _mm256_set1_ps(mean);
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), vmean);
    squares += static_cast<double>(horizontal_sum(rounded_product(d, d)));
  }
#endif
  for (; i < n; ++i) {
    const float d = x[i] - mean;
    squares += static_cast<double>(rounded_product(d, d));
  }
  const float variance = static_cast<float>(squares / static_cast<double>(n));
  const float scale = 1.0f / std::sqrt(variance + eps);

  // ((x - mean) * scale) * w + b, each operation rounded on its own.
  i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  const __m256 vscale = _mm256_set1_ps(scale);
  for (; i + 8 <= n; i += 8) {
    const __m256 y = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), vmean), vscale);
    __m256 z = rounded_product(y, _mm256_loadu_ps(w + i));
    if (b != nullptr) z = _mm256_add_ps(z, _mm256_loadu_ps(b + i));
    _mm256_storeu_ps(out + i, z);
  }
#endif
  for (; i < n; ++i) {
    const float z = rounded_product((x[i] - mean) * scale, w[i]);
    out[i] = b != nullptr ? z + b[i] : z;
  }
}

}  // namespace transcribe::products
