// Compiled for AVX2 with FMA and F16C (CMakeLists.txt), like the kernel.
#include "wide_emulated.hpp"

#include "products/panels_wide.hpp"

#include <immintrin.h>

namespace transcribe::products::testing {
namespace {

// 16 lanes as two 8-lane halves; every operation is the 512-bit one lane by
// lane (a fused multiply-add rounds once per lane either way).
struct Halves {
  __m256 lo, hi;
};

struct EmulatedZmm {
  using type = Halves;
  static constexpr int64_t kWidth = 16;
  static type load(const float* p) noexcept { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
  static type load_aligned(const float* p) noexcept { return {_mm256_load_ps(p), _mm256_load_ps(p + 8)}; }
  static void store(float* p, type v) noexcept {
    _mm256_storeu_ps(p, v.lo);
    _mm256_storeu_ps(p + 8, v.hi);
  }
  static type broadcast(const float* p) noexcept { return {_mm256_set1_ps(*p), _mm256_set1_ps(*p)}; }
  static type fmadd(type a, type b, type c) noexcept {
    return {_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)};
  }
  static type add(type a, type b) noexcept { return {_mm256_add_ps(a.lo, b.lo), _mm256_add_ps(a.hi, b.hi)}; }
  static type zero() noexcept { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
};

}  // namespace

void multiply_emulated_wide(int64_t M, int64_t n0, int64_t nc, int64_t K, const float* X, int64_t ldx,
                            const Factor& f, const float* bias, float* Y, int64_t ldy, const Finish& finish) noexcept {
  wide::multiply<EmulatedZmm>(M, n0, nc, K, X, ldx, f, bias, Y, ldy, finish);
}

}  // namespace transcribe::products::testing
