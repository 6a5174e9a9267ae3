// Eigen's blocked product (which packs both operands on every call), the
// product bench's reference for --eigen: the kernel the engine used before
// its own. Compiled for AVX2 with FMA (CMakeLists.txt), like the engine's
// kernel it is compared with.
#include "eigen_product.hpp"

#include <Eigen/Core>

namespace bench {

void eigen_gemm_nt(int64_t M, int64_t N, int64_t K, const float* X, int64_t ldx, const float* W, int64_t ldw,
                   float* Y, int64_t ldy) noexcept {
  using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using Stride = Eigen::OuterStride<>;
  using ConstMap = Eigen::Map<const RowMatrix, Eigen::Unaligned, Stride>;
  const ConstMap x(X, M, K, Stride(ldx));
  Eigen::Map<RowMatrix, Eigen::Unaligned, Stride> y(Y, M, N, Stride(ldy));
  y.noalias() = x * ConstMap(W, N, K, Stride(ldw)).transpose();
}

}  // namespace bench
