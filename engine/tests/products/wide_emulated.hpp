// The product kernel's wide register block over 16-lane vectors emulated
// by pairs of AVX2 vectors: the AVX-512 variant's every line of logic, run
// on a processor without AVX-512. Only where gemm_available().
#pragma once

#include "products/gemm.hpp"

#include <cstdint>

namespace transcribe::products::testing {

void multiply_emulated_wide(int64_t M, int64_t n0, int64_t nc, int64_t K, const float* X, int64_t ldx,
                            const Factor& f, const float* bias, float* Y, int64_t ldy, const Finish& finish) noexcept;

}  // namespace transcribe::products::testing
