#include "products/gemm.hpp"

#include "env.hpp"

#include <atomic>

namespace transcribe::products {
namespace {

std::atomic<bool>& wide_allowed() noexcept {
  static std::atomic<bool> allowed{!env_flag("TRANSCRIBE_PRODUCTS_AVX2")};
  return allowed;
}

}  // namespace

bool gemm_available() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                                  __builtin_cpu_supports("f16c");
  return available;
#else
  return false;
#endif
}

bool wide_kernel_available() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  static const bool available = gemm_available() && __builtin_cpu_supports("avx512f");
  return available;
#else
  return false;
#endif
}

bool wide_kernel_on() noexcept { return wide_kernel_available() && wide_allowed().load(std::memory_order_relaxed); }

void set_wide_kernel(bool allowed) noexcept { wide_allowed().store(allowed, std::memory_order_relaxed); }

}  // namespace transcribe::products
