// Small helpers of the Moonshine graphs: named inputs, graph budgets that
// follow the layer count, and graph creation that never overruns the
// context.
#pragma once

#include "batch.hpp"
#include "graph_helpers.hpp"
#include "session.hpp"
#include "log.hpp"

#include <ggml.h>

#include <chrono>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace transcribe::moonshine {

inline ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                                const char* name) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
  name_tensor(t, name);
  ggml_set_input(t);
  return t;
}
inline ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, int64_t ne0, const char* name) {
  ggml_tensor* t = ggml_new_tensor_1d(ctx, type, ne0);
  name_tensor(t, name);
  ggml_set_input(t);
  return t;
}
inline ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
  name_tensor(t, name);
  ggml_set_input(t);
  return t;
}

// A graph sized by `budget`, or null with "<family> <what>:
// ggml_new_graph_custom failed" logged (when `what` is not null) when the
// context has no room for it.
inline ggml_cgraph* new_graph(ggml_context* ctx, const GraphBudget& budget, const char* family, const char* what) {
  char message[128];
  if (what != nullptr) std::snprintf(message, sizeof message, "%s %s: ggml_new_graph_custom failed", family, what);
  return new_budget_graph(ctx, budget, what != nullptr ? message : nullptr);
}

}  // namespace transcribe::moonshine

namespace transcribe::moonshine {
// Budgets of the family's graphs: the fixed node capacities of ordinary
// files as floors, and what each layer adds for deeper ones (an encoder
// layer builds about 32 nodes, a decoder layer of the prompt and step
// graphs about 60 over 13 leaves, a cross projection 6). `floor_mib` is the
// least size of the metadata context that holds the graph.
inline constexpr int64_t kFixedNodes = 256;
inline constexpr int64_t kEncoderNodesPerLayer = 64;
inline constexpr int64_t kDecoderNodesPerLayer = 96;
inline constexpr int64_t kCrossKvNodesPerLayer = 8;

inline GraphBudget layer_budget(int64_t floor_nodes, size_t layers, int64_t per_layer, size_t floor_mib) {
  return graph_budget(floor_nodes, static_cast<int64_t>(layers), per_layer, kFixedNodes, floor_mib << 20);
}
inline GraphBudget encoder_budget(size_t layers, size_t floor_mib = 0) {
  return layer_budget(8192, layers, kEncoderNodesPerLayer, floor_mib);
}
inline GraphBudget decoder_budget(size_t layers, size_t floor_mib = 0) {
  return layer_budget(8192, layers, kDecoderNodesPerLayer, floor_mib);
}
inline GraphBudget batched_step_budget(size_t layers, size_t floor_mib = 0) {
  return layer_budget(16384, layers, kDecoderNodesPerLayer, floor_mib);
}
inline GraphBudget cross_kv_budget(size_t layers, bool batched, size_t floor_mib = 0) {
  return layer_budget(batched ? 8192 : 4096, layers, kCrossKvNodesPerLayer, floor_mib);
}
// The scheduler's graph size: enough for any graph of a model with these
// layers in all.
inline int64_t sched_size(size_t layers) {
  return graph_node_budget(16384, static_cast<int64_t>(layers), kDecoderNodesPerLayer, kFixedNodes);
}
}  // namespace transcribe::moonshine

namespace transcribe::moonshine {

inline int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Logs the message; 7.
inline transcribe_status out_of_memory(const char* message) {
  transcribe_log(kLogError, "%s", message);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

}  // namespace transcribe::moonshine
