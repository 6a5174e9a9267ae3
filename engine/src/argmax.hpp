// Greedy pick over a row of logits.
#pragma once

#include <cstdint>

namespace transcribe {

// Index of the first maximum: only a strictly greater value replaces the
// best, so ties keep the lowest index and a NaN is never picked over an
// earlier value (a leading NaN stays). n < 2 gives 0.
inline int32_t argmax_f32(const float* values, int32_t n) {
  if (values == nullptr || n < 2) return 0;
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i)
    if (values[i] > values[best]) best = i;
  return best;
}

}  // namespace transcribe
