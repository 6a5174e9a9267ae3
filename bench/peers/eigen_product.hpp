// Eigen's product Y = X · Wᵀ (row-major, leading dimensions in floats), the
// product bench's reference; call it only where the processor has AVX2
// with FMA.
#pragma once

#include <cstdint>

namespace bench {

void eigen_gemm_nt(int64_t M, int64_t N, int64_t K, const float* X, int64_t ldx, const float* W, int64_t ldw,
                   float* Y, int64_t ldy) noexcept;

}  // namespace bench
