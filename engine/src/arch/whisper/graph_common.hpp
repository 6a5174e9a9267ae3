// Small graph helpers shared by the single and the batched Whisper graphs.
#pragma once

#include "graph_helpers.hpp"
#include "log.hpp"

#include <ggml.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace transcribe::whisper {

inline ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

inline ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                        ggml_tensor* fc2_w, ggml_tensor* fc2_b) {
  return linear(ctx, ggml_gelu_erf(ctx, linear(ctx, x, fc1_w, fc1_b)), fc2_w, fc2_b);
}

inline float attention_scale(int head_dim) { return 1.0f / std::sqrt(static_cast<float>(head_dim)); }

inline size_t elem(const ggml_tensor* t) { return ggml_element_size(t); }

// A named graph input of one or two dimensions (ne1 0: one).
inline ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
  name_tensor(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace transcribe::whisper
