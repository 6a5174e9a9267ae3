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

// A graph of `nodes` nodes, or null (with `message` logged when it is not
// null) when the context has no room for it.
inline ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* message) {
  const size_t need = ggml_graph_overhead_custom(nodes, false);
  ggml_cgraph* g = ggml_get_mem_size(ctx) < ggml_used_mem(ctx) + need ? nullptr : ggml_new_graph_custom(ctx, nodes, false);
  if (g == nullptr && message != nullptr) transcribe_log(kLogError, "%s", message);
  return g;
}

// A named graph input of one or two dimensions (ne1 0: one).
inline ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
  name_tensor(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace transcribe::whisper
