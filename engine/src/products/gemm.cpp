#include "products/gemm.hpp"

namespace transcribe::products {

bool gemm_available() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                                  __builtin_cpu_supports("f16c");
  return available;
#else
  return false;
#endif
}

}  // namespace transcribe::products
