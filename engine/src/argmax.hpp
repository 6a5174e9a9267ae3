// Greedy pick over a row of logits.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace transcribe {

// Index of the first maximum: only a strictly greater value replaces the
// best, so ties keep the lowest index and a NaN is never picked over an
// earlier value (a leading NaN stays). Fewer than two values give 0.
inline int32_t argmax_f32(std::span<const float> values) {
  int32_t best = 0;
  for (size_t i = 1; i < values.size(); ++i)
    if (values[i] > values[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
  return best;
}

inline int32_t argmax_f32(const float* values, int32_t n) {
  if (values == nullptr || n < 2) return 0;
  return argmax_f32(std::span<const float>(values, static_cast<size_t>(n)));
}

// Reads row `row` (ne[0] F32 values) of a computed tensor back into
// `scratch` and picks from it.
inline int32_t argmax_row(const ggml_tensor* t, int64_t row, std::vector<float>& scratch) {
  scratch.resize(static_cast<size_t>(t->ne[0]));
  ggml_backend_tensor_get(t, scratch.data(), static_cast<size_t>(row) * t->nb[1], scratch.size() * sizeof(float));
  return argmax_f32(scratch);
}

}  // namespace transcribe
