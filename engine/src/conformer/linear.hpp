// The linear layer of the conformer builders: w x (+ b), an F16 weight
// accumulating in F32.
#pragma once

#include "graph_helpers.hpp"

#include <ggml.h>

namespace transcribe {

inline ggml_tensor* conformer_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) accumulate_f32(y);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

}  // namespace transcribe
