/*
 * Decides at run time which instruction sets the products may use, and keeps a second factor
 * packed for reuse. The processor checks are cached on first use, while the wide variant also
 * depends on a switch shared by every thread. A PackedFactor must be filled by pack_from before it
 * is read; packed then hands out its panels in place, and pack copies them where a block starts
 * inside a panel.
 */
#include "products/gemm.hpp"

#include <algorithm>
#include <cstring>

#include "env.hpp"

#include <atomic>

namespace transcribe::products {
namespace {

std::atomic<bool>& wide_allowed() noexcept {
  // Relaxed loads and stores suffice, since the flag publishes no other data.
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

const float* Factor::packed(int64_t /*n0*/, int64_t /*k0*/, int64_t* /*panel_stride*/) const noexcept {
  return nullptr;
}

void PackedFactor::pack_from(const Factor& source, int64_t n, int64_t k) {
  // Rounded up: 20 columns take 2 panels, the second with 4 columns and 12 lanes of zeros.
  const int64_t panels = (n + kPanelColumns - 1) / kPanelColumns;
  // 64-byte aligned: the kernel loads a depth's 16 floats as aligned vectors.
  const size_t size = static_cast<size_t>(panels * k * kPanelColumns) + 16;
  if (storage_.size() < size) storage_.resize(size);
  // Recomputed on each packing because resize may move the storage; the 16 spare floats cover the
  // at most 63 bytes skipped.
  const auto address = reinterpret_cast<uintptr_t>(storage_.data());
  data_ = reinterpret_cast<float*>((address + 63) & ~uintptr_t{63});
  k_ = k;
  // Slices of a panel land back to back, so each panel runs unbroken over all k depths.
  for (int64_t p = 0; p < panels; ++p)
    for (int64_t k0 = 0; k0 < k; k0 += kDepthSlice)
      source.pack(p * kPanelColumns, std::min(kPanelColumns, n - p * kPanelColumns), k0,
                  std::min(kDepthSlice, k - k0), data_ + (p * k + k0) * kPanelColumns);
}

void PackedFactor::pack(int64_t n0, int64_t nc, int64_t k0, int64_t kc, float* out) const noexcept {
  if (n0 % kPanelColumns == 0) {
    for (int64_t j = 0; j < nc; j += kPanelColumns, out += kc * kPanelColumns)
      std::memcpy(out, data_ + (((n0 + j) / kPanelColumns) * k_ + k0) * kPanelColumns,
                  static_cast<size_t>(kc * kPanelColumns) * sizeof(float));
    return;
  }
  // Columns that start inside a panel: value by value.
  for (int64_t j = 0; j < nc; j += kPanelColumns, out += kc * kPanelColumns)
    for (int64_t k = 0; k < kc; ++k)
      for (int64_t i = 0; i < kPanelColumns; ++i) {
        // With n0 = 20, i = 0 reads panel 1, lane 4, and i = 12 crosses into panel 2, lane 0.
        const int64_t c = n0 + j + i;
        out[k * kPanelColumns + i] =
            j + i < nc ? data_[((c / kPanelColumns) * k_ + k0 + k) * kPanelColumns + c % kPanelColumns] : 0.0f;
      }
}

const float* PackedFactor::packed(int64_t n0, int64_t k0, int64_t* panel_stride) const noexcept {
  if (n0 % kPanelColumns != 0) return nullptr;
  *panel_stride = k_ * kPanelColumns;
  // For n0 = 32, k_ = 300 and k0 = 256 the offset is (2 * 300 + 256) * 16 = 13696 floats.
  return data_ + ((n0 / kPanelColumns) * k_ + k0) * kPanelColumns;
}

}  // namespace transcribe::products
