// Small graph pieces the MOSS builders share: named inputs, dump taps,
// biased products and a graph that reports when its context is too small.
#pragma once

#include "dump.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <ggml.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>

namespace transcribe::moss::parts {

inline ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  const int64_t* e = ne.begin();
  ggml_tensor* t = nullptr;
  switch (ne.size()) {
    case 1: t = ggml_new_tensor_1d(ctx, type, e[0]); break;
    case 2: t = ggml_new_tensor_2d(ctx, type, e[0], e[1]); break;
    case 3: t = ggml_new_tensor_3d(ctx, type, e[0], e[1], e[2]); break;
    default: t = ggml_new_tensor_4d(ctx, type, e[0], e[1], e[2], e[3]); break;
  }
  name_tensor(t, name);
  ggml_set_input(t);
  return t;
}

inline ggml_tensor* tap(ggml_tensor* t, const char* name) {
  name_tensor(t, name);
  dump_mark_output(t);
  return t;
}

inline ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) accumulate_f32(y);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Room for deep stacks: the fixed budget, or more per layer.
inline constexpr int64_t kNodesPerLayer = 64;
inline constexpr int64_t kFixedNodes = 256;
inline size_t nodes_for(size_t base, size_t layers) {
  return static_cast<size_t>(
      graph_node_budget(static_cast<int64_t>(base), static_cast<int64_t>(layers), kNodesPerLayer, kFixedNodes));
}

inline ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* what) {
  ggml_cgraph* gf = new_budget_graph(ctx, fixed_graph_budget(static_cast<int64_t>(nodes)), nullptr);
  if (gf == nullptr) transcribe_log(kLogError, "moss %s: ggml_new_graph_custom failed", what);
  return gf;
}

}  // namespace transcribe::moss::parts
