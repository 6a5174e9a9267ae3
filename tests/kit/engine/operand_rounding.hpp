// How a product's operands are rounded before it is summed, for references
// that follow what a backend does instead of summing exactly:
//  - kQ8Blocks: ggml's processor vector kernels, which multiply a Q8_0
//    weight with activations first rounded to Q8_0 blocks of 32 (a scale
//    of max |x| / 127 stored as F16, and integers);
//  - kF16: both operands rounded to F16, as the Vulkan device's matrix
//    products load them;
//  - kF16Sums: kF16, and the running sum of a matrix product with an F16 or
//    quantised weight rounded to F16 after every term, as the Vulkan device
//    sums those products unless asked for F32 (a sum in order of the terms,
//    the order whose partial sums, and so roundings, grow largest).
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace testkit {

enum class OperandRounding { kNone, kQ8Blocks, kF16, kF16Sums };

// x rounded as ggml's Q8_0 quantisation and dequantisation do, in blocks of
// 32 from the start (a length that is not a multiple of 32 is left exact).
inline std::vector<double> round_q8_blocks(const std::vector<double>& x) {
  if (x.empty() || x.size() % 32 != 0) return x;
  std::vector<float> f(x.begin(), x.end());
  std::vector<uint8_t> bytes(ggml_row_size(GGML_TYPE_Q8_0, static_cast<int64_t>(f.size())));
  const ggml_type_traits* t = ggml_get_type_traits(GGML_TYPE_Q8_0);
  t->from_float_ref(f.data(), bytes.data(), static_cast<int64_t>(f.size()));
  t->to_float(bytes.data(), f.data(), static_cast<int64_t>(f.size()));
  return {f.begin(), f.end()};
}

// The rounding the references without a setting of their own (the shared
// conformer blocks' ref_linear, GigaAM's and Qwen3-ASR's) apply to their
// products: kNone or kF16 (both operands); the shared conformer blocks and
// Parakeet's prediction network also take kQ8Blocks, which rounds the
// activations of every product whose weight a file may store quantised
// (every product but the pointwise convolutions'), for a network of Q8_0
// matrices whose products all have too few rows for the processor's exact
// kernel (a stream's chunks). Process-wide; a test sets it around one
// reference computation.
inline OperandRounding& reference_product_rounding() {
  static OperandRounding rounding = OperandRounding::kNone;
  return rounding;
}

inline double round_f16(double v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(v))); }

inline std::vector<double> round_f16(const std::vector<double>& x) {
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = round_f16(x[i]);
  return y;
}

}  // namespace testkit
