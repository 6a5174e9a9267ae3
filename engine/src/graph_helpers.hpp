// Graph pieces and checks shared by the model families: layer norm, the
// one-dimensional convolution as im2col plus a matrix product, tensor
// naming, the weight-tensor check of the loaders, the session's
// flash-attention switches, and the sizes of graphs and their metadata
// contexts for a model's depth.
#pragma once

#include "dump.hpp"
#include "processor_products.hpp"
#include "transcribe.h"

#include <ggml.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace transcribe {


// Normalises every column over the first dimension with `eps`, times
// `weight`, plus `bias` when it is not null. Every family's layer norm is
// this one; 1e-5 is the epsilon most of their files are trained with. On
// the processor it is one node (processor_layer_norm) where that fits: the
// normalised values before the affine are then never a tensor of the graph.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias,
                        float eps = 1e-5f);

// Asks the operation to accumulate in F32 even when its inputs are F16.
// Families use this in place of setting ggml's precision themselves.
ggml_tensor* accumulate_f32(ggml_tensor* op);

// kernel [K, C_in, C_out], x [T, C_in, batch] -> [T', C_out, batch]. The
// column matrix takes the kernel's type; an F16 kernel accumulates in F32.
// On the processor the columns are F32 and the product takes the blocked
// kernel (processor_products.hpp).
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                           int dilation);

// kernel [KW, KH, C_in, C_out], x [W, H, C_in, N] -> [W', H', C_out, N].
// ggml's own 2-D convolution lays its columns out in F16 whatever the
// kernel's type, which would round every activation of an F32 model: an F32
// kernel over F32 data takes F32 columns and one F32 product instead. Other
// kernels keep ggml's form.
ggml_tensor* conv2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0, int p1, int d0,
                    int d1);

// Names the tensor when it is not null; returns it.
ggml_tensor* name_tensor(ggml_tensor* tensor, const char* name);

// The weight `name` of `weights` when its type is one of `types` and its
// extents are `expected` (1..4 entries, further extents 1); else null after
// a level-3 message that starts with `tag`. Under a QuantisableScope a name
// the family's table does not list keeps only the float types of `types`.
// Never throws.
ggml_tensor* check_tensor(const ggml_context* weights, const char* name, std::span<const ggml_type> types,
                          std::span<const int64_t> expected, const char* tag) noexcept;
// While a list is given (tests, on the loading thread), every check whose
// listed types include Q8_0 adds the tensor's name to it, before a family's
// table narrows them: the tensors the loader checks as matrices. Null stops.
void record_quantisable_tensors(std::vector<std::string>* names) noexcept;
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
// The same rounded up to whole MiB, at least
// `floor_mib`; INT32_MAX when it does not fit.
int graph_context_mib(int64_t nodes, int floor_mib) noexcept;

// True when a graph of `nodes` nodes stays within the ceiling; else false
// after the level-3 message "<tag>: <layers> layers need a graph of <nodes>
// nodes, more than the <ceiling> nodes this engine builds" (a loader then
// gives TRANSCRIBE_ERR_GGUF_LOAD).
bool graph_within_ceiling(const char* tag, int64_t layers, int64_t nodes) noexcept;

// --- the sizing step ---------------------------------------------------------
// Every compute graph and every graph-metadata context of a family is made
// through these, from a budget that follows the model's depth and the run's
// frames; the fixed sizes a family once used are floors. ggml asserts when a
// graph or a context runs out of room, so the room is checked here first and
// a shortfall is an error with a message, never an abort.
struct GraphBudget {
  int64_t nodes = 0;         // capacity of the graph
  size_t context_bytes = 0;  // metadata bytes for the graph and its tensors
};

// nodes = graph_node_budget(floor_nodes, layers, per_layer, fixed), bytes =
// graph_context_bytes(nodes, floor_bytes).
GraphBudget graph_budget(int64_t floor_nodes, int64_t layers, int64_t per_layer, int64_t fixed,
                         size_t floor_bytes = 0) noexcept;
// A graph whose size follows no depth.
GraphBudget fixed_graph_budget(int64_t nodes, size_t floor_bytes = 0) noexcept;
// One context holding each of `parts` at once: the largest node capacity,
// the bytes summed (SIZE_MAX when they do not fit).
GraphBudget shared_context_budget(std::initializer_list<GraphBudget> parts) noexcept;

// A metadata-only (no_alloc) context of budget.context_bytes; null when it
// cannot be made, after `message` (when not null) at error level.
ggml_context* new_graph_context(const GraphBudget& budget, const char* message) noexcept;
// A graph of budget.nodes nodes in ctx; null when the context lacks the
// room for it or the count is out of range, after `message` (when not null).
ggml_cgraph* new_budget_graph(ggml_context* ctx, const GraphBudget& budget, const char* message) noexcept;
// A context for `n_tensors` tensor objects (weights, caches, derived
// tables) and, unless no_alloc, `data_bytes` of their data; null when the
// size overflows or it cannot be made, after `message` (when not null).
ggml_context* new_tensor_context(size_t n_tensors, size_t data_bytes, bool no_alloc, const char* message) noexcept;

// TRANSCRIBE_NO_FLASH clears both flags, then TRANSCRIBE_FORCE_FLASH sets
// both; with neither the family's defaults stay.
void flash_attn_env(bool& flash_a, bool& flash_b) noexcept;

// --- small graph pieces ------------------------------------------------------
// In a namespace of their own while families still keep copies under the
// same names: a family calls them as graph::linear and so on.
namespace graph {

// Microseconds on the monotonic clock, for the timing counters.
inline int64_t now_us() noexcept {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How a product's accumulator follows its weight.
enum class MatmulPrecision {
  kF32ForF16,    // an F16 or quantized weight accumulates in F32
  kWeightType,   // the backend's own choice for the weight's type
};

// Whether a weight of this type is narrower than F32, so that a backend may
// accumulate its products in F16 unless asked otherwise (Vulkan does for
// matrix × matrix products with F16 and with quantized weights).
inline bool narrow_weight(ggml_type type) noexcept { return type == GGML_TYPE_F16 || ggml_is_quantized(type); }

// w · x, plus b when it is not null (w [in, out], x [in, ...]). On the
// processor the product takes its blocked F32 kernel (weight_mul_mat),
// which accumulates in F32 whatever the precision asks.
inline ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                           MatmulPrecision precision = MatmulPrecision::kF32ForF16) {
  bool bias_added = false;
  ggml_tensor* y = weight_mul_mat(ctx, w, x, b, &bias_added);
  if (bias_added) return y;
  if (precision == MatmulPrecision::kF32ForF16 && narrow_weight(w->type) && y->op == GGML_OP_MUL_MAT)
    accumulate_f32(y);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// SiLU(w · x + b): on the processor one product node that applies the SiLU
// while each block of outputs is in the cache; elsewhere linear, then SiLU.
inline ggml_tensor* linear_silu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  if (ggml_tensor* fused = weight_mul_mat_silu(ctx, w, x, b)) return fused;
  return ggml_silu(ctx, linear(ctx, x, w, b));
}

// GELU(w · x + b) with the erf GELU: on the processor one product node that
// applies it while each block of outputs is in the cache; elsewhere linear,
// then gelu_erf (`witness` as gelu_erf takes it).
inline ggml_tensor* linear_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                MatmulPrecision precision = MatmulPrecision::kF32ForF16) {
  if (ggml_tensor* fused = weight_mul_mat_gelu(ctx, w, x, b)) return fused;
  return gelu_erf(ctx, linear(ctx, x, w, b, precision), w);
}

// residual + scale * (w · x + b): on the processor one product node that
// makes the sum while each block of outputs is in the cache; elsewhere
// linear, then the scale (when not 1), then the sum.
inline ggml_tensor* linear_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                    ggml_tensor* residual, float scale = 1.0f,
                                    MatmulPrecision precision = MatmulPrecision::kF32ForF16) {
  if (ggml_tensor* fused = weight_mul_mat_residual(ctx, w, x, b, residual, scale)) return fused;
  ggml_tensor* y = linear(ctx, x, w, b, precision);
  return ggml_add(ctx, residual, scale != 1.0f ? ggml_scale(ctx, y, scale) : y);
}

// 1 / sqrt(head_dim), the scale of scaled dot-product attention.
inline float attention_scale(int head_dim) noexcept { return 1.0f / std::sqrt(static_cast<float>(head_dim)); }

// A named graph input of one to four extents (the tensor made with as many
// extents as given); null for another count.
ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name);

// Names the tensor and marks it as a dump output; returns it.
ggml_tensor* tap(ggml_tensor* tensor, const char* name);
// The same, and while dumping is on adds it with its stage to the graph's
// taps, so the run writes it with dump_taps: a tap is declared once.
ggml_tensor* tap(DumpTaps& taps, ggml_tensor* tensor, const char* name, const char* stage);

// new_budget_graph with the message "<family> <what>: ggml_new_graph_custom
// failed" (none when `what` is null).
ggml_cgraph* new_named_graph(ggml_context* ctx, const GraphBudget& budget, const char* family,
                             const char* what) noexcept;

// Logs the message at error level; TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status out_of_memory(const char* message) noexcept;

}  // namespace graph

}  // namespace transcribe
