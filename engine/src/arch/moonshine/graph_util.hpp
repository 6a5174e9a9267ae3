// Small helpers of the Moonshine graphs: named inputs, node capacities that
// follow the layer count, and graph creation that never overruns the
// context.
#pragma once

#include "graph_helpers.hpp"
#include "session.hpp"
#include "log.hpp"

#include <ggml.h>

#include <chrono>

#include <algorithm>
#include <cstddef>
#include <cstdint>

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

// The graph's node capacity: the family's fixed size, or more for a model
// with so many layers that the graph would not fit.
inline size_t graph_nodes(size_t base, size_t layers, size_t per_layer) {
  return std::max(base, layers * per_layer + 256);
}

// Bytes of a metadata-only context for a graph of `nodes` nodes: the
// family's fixed size in MiB, or what the nodes need when that is more.
inline size_t context_bytes(size_t mib, size_t nodes) {
  return std::max(mib << 20, nodes * 2 * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false) + 4096);
}

// A graph of `nodes` nodes, or null with `message` logged (when not null)
// when the context has no room for it.
inline ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* family, const char* what) {
  if (ggml_get_mem_size(ctx) < ggml_used_mem(ctx) + ggml_graph_overhead_custom(nodes, false)) {
    if (what != nullptr) transcribe_log(kLogError, "%s %s: ggml_new_graph_custom failed", family, what);
    return nullptr;
  }
  return ggml_new_graph_custom(ctx, nodes, false);
}

}  // namespace transcribe::moonshine

namespace transcribe::moonshine {
// Node capacities of the family's graphs.
inline size_t encoder_nodes(size_t layers) { return graph_nodes(8192, layers, 64); }
inline size_t decoder_nodes(size_t layers) { return graph_nodes(8192, layers, 96); }
inline size_t batched_step_nodes(size_t layers) { return graph_nodes(16384, layers, 96); }
inline size_t cross_kv_nodes(size_t layers, bool batched) { return graph_nodes(batched ? 8192 : 4096, layers, 8); }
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

// Replaces the session's graph context with a fresh metadata-only one for
// a graph of `nodes` nodes; 7 with `message` when it cannot be made.
inline transcribe_status fresh_compute_ctx(SessionCore& s, size_t mib, size_t nodes, const char* message) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params p{context_bytes(mib, nodes), nullptr, true};
  s.compute_ctx = ggml_init(p);
  return s.compute_ctx != nullptr ? TRANSCRIBE_OK : out_of_memory(message);
}

}  // namespace transcribe::moonshine
