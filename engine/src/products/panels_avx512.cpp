// The product kernel's AVX-512 variant: the wide register block
// (panels_wide.hpp) over 512-bit vectors. Compiled for AVX-512F with FMA
// and F16C (CMakeLists.txt): nothing here may run before
// wide_kernel_available() said yes, so this file has no static
// initialisers and exports nothing but multiply_avx512.
#include "products/gemm.hpp"
#include "products/panels_wide.hpp"

#include <immintrin.h>

namespace transcribe::products {
namespace {

struct Zmm {
  using type = __m512;
  static constexpr int64_t kWidth = 16;
  static type load(const float* p) noexcept { return _mm512_loadu_ps(p); }
  static type load_aligned(const float* p) noexcept { return _mm512_load_ps(p); }
  static void store(float* p, type v) noexcept { _mm512_storeu_ps(p, v); }
  static type broadcast(const float* p) noexcept { return _mm512_set1_ps(*p); }
  static type fmadd(type a, type b, type c) noexcept { return _mm512_fmadd_ps(a, b, c); }
  static type add(type a, type b) noexcept { return _mm512_add_ps(a, b); }
  static type zero() noexcept { return _mm512_setzero_ps(); }
};

}  // namespace

void multiply_avx512(int64_t M, int64_t n0, int64_t nc, int64_t K, const float* X, int64_t ldx, const Factor& f,
                     const float* bias, float* Y, int64_t ldy, const Finish& finish) noexcept {
  wide::multiply<Zmm>(M, n0, nc, K, X, ldx, f, bias, Y, ldy, finish);
}

}  // namespace transcribe::products
