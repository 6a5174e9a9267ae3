// Graph pieces and checks shared by the model families: layer norm, the
// one-dimensional convolution as im2col plus a matrix product, tensor
// naming, the weight-tensor check of the loaders, the session's
// flash-attention switches, and the sizes of graphs and their metadata
// contexts for a model's depth.
#pragma once

#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace transcribe {

// Normalises every column over the first dimension (epsilon 1e-5), times
// `weight`, plus `bias` when it is not null.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// Asks the operation to accumulate in F32 even when its inputs are F16.
// Families use this in place of setting ggml's precision themselves.
ggml_tensor* accumulate_f32(ggml_tensor* op);

// kernel [K, C_in, C_out], x [T, C_in, batch] -> [T', C_out, batch]. The
// column matrix takes the kernel's type; an F16 kernel accumulates in F32.
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                           int dilation);

// Names the tensor when it is not null; returns it.
ggml_tensor* name_tensor(ggml_tensor* tensor, const char* name);

// The weight `name` of `weights` when its type is one of `types` and its
// extents are `expected` (1..4 entries, further extents 1); else null after
// a level-3 message that starts with `tag`. Never throws.
ggml_tensor* check_tensor(const ggml_context* weights, const char* name, std::span<const ggml_type> types,
                          std::span<const int64_t> expected, const char* tag) noexcept;
inline ggml_tensor* check_tensor(const ggml_context* weights, const char* name,
                                 std::initializer_list<ggml_type> types, std::initializer_list<int64_t> expected,
                                 const char* tag) noexcept {
  return check_tensor(weights, name, std::span<const ggml_type>(types.begin(), types.size()),
                      std::span<const int64_t>(expected.begin(), expected.size()), tag);
}

// --- sizes from a model's depth --------------------------------------------
// Model files set their layer counts, so graph capacities, scheduler sizes
// and metadata contexts follow them; the floors keep ordinary files at their
// fixed sizes. No graph grows beyond the ceiling: ggml asserts, rather than
// fails, when a graph or context is too small, so a file that would need
// more is refused at load.
inline constexpr int64_t kGraphNodeCeiling = 262144;

// max(floor, layers * per_layer + fixed) in checked 64-bit arithmetic; a
// count that does not fit gives INT64_MAX, which the ceiling refuses.
int64_t graph_node_budget(int64_t floor, int64_t layers, int64_t per_layer, int64_t fixed) noexcept;

// Metadata bytes of a context holding graphs of `nodes` nodes in all: two
// tensors per node, the graph objects and 4096 bytes to spare, at least
// `floor_bytes`; SIZE_MAX when it does not fit.
size_t graph_context_bytes(int64_t nodes, size_t floor_bytes) noexcept;
// The same rounded up to whole MiB for new_compute_ctx_mb, at least
// `floor_mib`; INT32_MAX when it does not fit.
int graph_context_mib(int64_t nodes, int floor_mib) noexcept;

// True when a graph of `nodes` nodes stays within the ceiling; else false
// after the level-3 message "<tag>: <layers> layers need a graph of <nodes>
// nodes, more than the <ceiling> nodes this engine builds" (a loader then
// gives TRANSCRIBE_ERR_GGUF_LOAD).
bool graph_within_ceiling(const char* tag, int64_t layers, int64_t nodes) noexcept;

// TRANSCRIBE_NO_FLASH clears both flags, then TRANSCRIBE_FORCE_FLASH sets
// both; with neither the family's defaults stay.
void flash_attn_env(bool& flash_a, bool& flash_b) noexcept;

}  // namespace transcribe
