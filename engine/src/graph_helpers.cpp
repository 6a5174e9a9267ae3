/*
 * Builds ggml graph nodes, sizes the memory that holds them and checks loaded weights. Layer
 * counts go through graph_node_budget and graph_context_bytes into a GraphBudget;
 * new_graph_context makes a context from it, and new_budget_graph then takes a graph out of that
 * context. A size that overflows becomes INT64_MAX nodes or SIZE_MAX bytes and travels on as a
 * plain number until the ceiling check or the context maker refuses it. The one piece of state
 * kept here is a thread-local list pointer that check_tensor adds names to.
 */
#include "graph_helpers.hpp"

#include "checked_math.hpp"
#include "dump.hpp"
#include "env.hpp"
#include "log.hpp"
#include "quantisable.hpp"
#include "tensor_index.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>

namespace transcribe {

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
  // On the processor one pass over the rows in place of three.
  if (ggml_tensor* fused = processor_layer_norm(ctx, x, weight, bias, eps)) return fused;
  // The plain form, taken when the fused one gives null. ggml_mul and ggml_add repeat their second
  // operand over the first, so `weight` and `bias` must stay second.
  ggml_tensor* y = ggml_norm(ctx, x, eps);
  y = ggml_mul(ctx, y, weight);
  if (bias != nullptr) y = ggml_add(ctx, y, bias);
  return y;
}

ggml_tensor* accumulate_f32(ggml_tensor* op) {
  if (op != nullptr) ggml_prec_set_acc(op, GGML_PREC_F32);
  return op;
}

// Lays every kernel window out as a column, so the convolution becomes one matrix product. With K
// = 3, C_in = 80, C_out = 512, T = 3000, stride 1, padding 1 and dilation 1, the columns are [240,
// 3000, batch], the kernel becomes [240, 512] and the product is [3000 * batch, 512].
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                           int dilation) {
  if (processor_kernel_on() && weight_on_processor(kernel) && kernel->ne[2] >= kProcessorProductMinRows) {
    // On the processor the blocked kernel multiplies F32 columns with an
    // F32 kernel (widened once a pass when it is stored narrower).
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, padding, 0, dilation, 0, false, GGML_TYPE_F32);
    // Batches are joined end to end along the column axis, so one product serves them all; the 3-D
    // reshape after it splits them again.
    ggml_tensor* a = ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2]);
    ggml_tensor* w = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
    // Two contiguous F32 matrices of one inner extent always fit the kernel.
    if (w->type != GGML_TYPE_F32) w = ggml_cast(ctx, w, GGML_TYPE_F32);
    ggml_tensor* y = processor_mul_mat(ctx, a, w);
    y = ggml_reshape_3d(ctx, y, cols->ne[1], cols->ne[2], kernel->ne[2]);  // [T', batch, C_out]
    // The permute only swaps strides; ggml_cont writes the result out in order, so callers may
    // reshape it.
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));               // [T', C_out, batch]
  }
  // im2col: [K * C_in, T', batch] in the kernel's type.
  ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, padding, 0, dilation, 0, false, kernel->type);
  ggml_tensor* a = ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2]);
  ggml_tensor* w = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
  ggml_tensor* y = ggml_mul_mat(ctx, a, w);  // [T' * batch, C_out]
  // The columns took the kernel's type, so with an F16 kernel both operands are F16.
  if (kernel->type == GGML_TYPE_F16) accumulate_f32(y);
  y = ggml_reshape_3d(ctx, y, cols->ne[1], cols->ne[2], kernel->ne[2]);  // [T', batch, C_out]
  return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));                // [T', C_out, batch]
}

// ggml copies the name into a fixed-size field of the tensor, so the string need not outlive the
// call and a very long name is cut.
ggml_tensor* name_tensor(ggml_tensor* tensor, const char* name) {
  if (tensor != nullptr) ggml_set_name(tensor, name);
  return tensor;
}

namespace {
// Kept per thread: checks made on another thread add nothing to this thread's list.
thread_local std::vector<std::string>* t_quantisable = nullptr;
}  // namespace

// The pointer is borrowed: the list must outlive the recording, which ends when null is passed on
// the same thread.
void record_quantisable_tensors(std::vector<std::string>* names) noexcept { t_quantisable = names; }

ggml_tensor* check_tensor(const ggml_context* weights, const char* name, std::span<const ggml_type> types,
                          std::span<const int64_t> expected, const char* tag) noexcept {
  // Runs before the lookup, so a name is recorded even when its tensor turns out to be missing or
  // refused.
  if (t_quantisable != nullptr && std::find(types.begin(), types.end(), GGML_TYPE_Q8_0) != types.end()) {
    try {
      t_quantisable->emplace_back(name);
    } catch (...) {
      // A test's list that cannot grow misses the name; the check goes on.
    }
  }
  // Under a family's table a tensor it does not name takes only the float
  // types of its list.
  ggml_type floats[8];
  const QuantisableTable* table = active_quantisable_table();
  if (table != nullptr && !quantisable(*table, name)) {
    size_t n = 0;
    for (ggml_type type : types)
      if ((type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16) && n < std::size(floats))
        floats[n++] = type;
    // `types` now points into `floats`, which is why that array is declared at function scope. A
    // list without float types becomes empty, and then any tensor found is refused as a type
    // mismatch.
    types = std::span<const ggml_type>(floats, n);
  }
  ggml_tensor* t = find_weight(weights, name);
  if (t == nullptr) {
    transcribe_log(kLogError, "%s: missing tensor \"%s\"", tag, name);
    return nullptr;
  }
  bool allowed = false;
  for (ggml_type type : types) allowed = allowed || type == t->type;
  // The type is judged before the shape, so a tensor wrong in both is reported for its type.
  if (allowed) {
    if (expected.empty() || expected.size() > 4) {
      transcribe_log(kLogError, "%s: bad expected_ne size %zu for \"%s\"", tag, expected.size(), name);
      return nullptr;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
      if (t->ne[i] != expected[i]) {
        transcribe_log(kLogError, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", tag, name, i,
                       static_cast<long long>(expected[i]), static_cast<long long>(t->ne[i]));
        return nullptr;
      }
    }
    // With `expected` {80, 512}, extents [80, 512, 1, 1] pass and [80, 512, 3, 1] fail here at
    // ne[2]. Without this loop the extra dimension would go unnoticed.
    for (size_t i = expected.size(); i < 4; ++i) {
      if (t->ne[i] != 1) {
        transcribe_log(kLogError, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", tag, name,
                       i, static_cast<long long>(t->ne[i]));
        return nullptr;
      }
    }
    return t;
  }
  // The type names are joined by hand into a fixed buffer, so the failure path allocates nothing.
  // Both inner loops stop at 191 characters, which leaves room for the terminator; a longer list
  // is cut.
  char list[192];
  size_t used = 0;
  list[0] = '\0';
  for (size_t i = 0; i < types.size() && used < sizeof list - 1; ++i) {
    const char* type_name = ggml_type_name(types[i]);
    for (const char* p = i == 0 ? "" : ","; *p != '\0' && used < sizeof list - 1; ++p) list[used++] = *p;
    for (const char* p = type_name; *p != '\0' && used < sizeof list - 1; ++p) list[used++] = *p;
  }
  list[used] = '\0';
  transcribe_log(kLogError, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", tag, name, list,
                 ggml_type_name(t->type));
  return nullptr;
}

// Negative layers, per_layer or fixed count as 0. With floor 2048, per_layer 60 and fixed 200, 12
// layers need 920 nodes and get 2048, while 32 layers need 2120 and get 2120.
int64_t graph_node_budget(int64_t floor, int64_t layers, int64_t per_layer, int64_t fixed) noexcept {
  const auto product = checked_mul(std::max<int64_t>(layers, 0), std::max<int64_t>(per_layer, 0));
  const auto sum = product ? checked_add(*product, std::max<int64_t>(fixed, 0)) : std::nullopt;
  if (!sum) return std::numeric_limits<int64_t>::max();
  return std::max(floor, *sum);
}

size_t graph_context_bytes(int64_t nodes, size_t floor_bytes) noexcept {
  constexpr size_t kNoFit = std::numeric_limits<size_t>::max();
  // The bound is 64 times the ceiling because one context may hold several graphs. It also comes
  // before ggml_graph_overhead_custom, whose own arithmetic the checked helpers do not cover, and
  // it turns the INT64_MAX of graph_node_budget into SIZE_MAX.
  if (nodes < 0 || nodes > kGraphNodeCeiling * 64) return kNoFit;  // far past any graph ggml is asked for
  const uint64_t n = static_cast<uint64_t>(nodes);
  const auto tensors = checked_mul(n, uint64_t{2} * ggml_tensor_overhead());
  const auto bytes = tensors ? checked_add(*tensors, uint64_t{ggml_graph_overhead_custom(static_cast<size_t>(n), false)} + 4096)
                             : std::nullopt;
  if (!bytes || *bytes > kNoFit) return kNoFit;
  return std::max(floor_bytes, static_cast<size_t>(*bytes));
}

int graph_context_mib(int64_t nodes, int floor_mib) noexcept {
  const size_t bytes = graph_context_bytes(nodes, 0);
  constexpr size_t kMiB = size_t{1} << 20;
  // Tested before the division, which would turn the no-fit mark into an ordinary count of MiB.
  if (bytes == std::numeric_limits<size_t>::max()) return std::numeric_limits<int32_t>::max();
  // Rounds up without adding to `bytes` first, so it cannot overflow: 1048577 bytes give 1 + 1 = 2
  // MiB.
  const size_t mib = bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0);
  if (mib > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return std::max(floor_mib, static_cast<int>(mib));
}

// A count equal to the ceiling passes. An overflowed budget arrives as INT64_MAX and is refused
// like any other count above it.
bool graph_within_ceiling(const char* tag, int64_t layers, int64_t nodes) noexcept {
  if (nodes <= kGraphNodeCeiling) return true;
  // `layers` is clamped for the %d of the message only; the verdict rests on `nodes` alone.
  transcribe_log(kLogError, "%s: %d layers need a graph of %lld nodes, more than the %d nodes this engine builds", tag,
                 static_cast<int>(std::clamp<int64_t>(layers, 0, std::numeric_limits<int32_t>::max())),
                 static_cast<long long>(nodes), static_cast<int>(kGraphNodeCeiling));
  return false;
}

ggml_tensor* conv2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int s0, int s1, int p0, int p1, int d0,
                    int d1) {
  if (kernel->type != GGML_TYPE_F32 || x->type != GGML_TYPE_F32)
    return ggml_conv_2d(ctx, kernel, x, s0, s1, p0, p1, d0, d1);
  // The layout of ggml's form, with the columns in F32: [C_in KH KW, W', H', N].
  ggml_tensor* cols = ggml_im2col(ctx, kernel, x, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);
  // Every output position of every image is one column: W' = 50, H' = 40 and N = 2 give 4000
  // columns. The product is [4000, C_out], and the reshape below takes the positions apart in the
  // same order.
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[3] * cols->ne[2] * cols->ne[1]),
                                ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], kernel->ne[3]));
  y = ggml_reshape_4d(ctx, y, cols->ne[1], cols->ne[2], cols->ne[3], kernel->ne[3]);  // [W', H', N, C_out]
  // Swaps N and C_out to reach [W', H', C_out, N], then makes the result contiguous.
  return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
}

// The two floors act separately: `floor_nodes` raises the count before the bytes are derived from
// it, and `floor_bytes` raises only the bytes.
GraphBudget graph_budget(int64_t floor_nodes, int64_t layers, int64_t per_layer, int64_t fixed,
                         size_t floor_bytes) noexcept {
  const int64_t nodes = graph_node_budget(floor_nodes, layers, per_layer, fixed);
  return {nodes, graph_context_bytes(nodes, floor_bytes)};
}

// The count is taken as given. A negative one yields SIZE_MAX bytes, which new_graph_context
// refuses.
GraphBudget fixed_graph_budget(int64_t nodes, size_t floor_bytes) noexcept {
  return {nodes, graph_context_bytes(nodes, floor_bytes)};
}

GraphBudget shared_context_budget(std::initializer_list<GraphBudget> parts) noexcept {
  GraphBudget all;
  for (const GraphBudget& part : parts) {
    all.nodes = std::max(all.nodes, part.nodes);
    // SIZE_MAX stays once reached: adding more overflows and adding zero fails the comparison
    // below, so one part that does not fit spoils the whole budget. Parts of 1000 nodes with 1 MiB
    // and 4000 nodes with 2 MiB give 4000 nodes and 3 MiB.
    const auto bytes = checked_add(uint64_t{all.context_bytes}, uint64_t{part.context_bytes});
    all.context_bytes = bytes && *bytes < std::numeric_limits<size_t>::max() ? static_cast<size_t>(*bytes)
                                                                              : std::numeric_limits<size_t>::max();
  }
  return all;
}

namespace {

// The text goes through "%s", so a percent sign in it is not read as a format.
void log_message(const char* message) noexcept {
  if (message != nullptr) transcribe_log(kLogError, "%s", message);
}

}  // namespace

ggml_context* new_graph_context(const GraphBudget& budget, const char* message) noexcept {
  ggml_context* ctx = nullptr;
  // Zero bytes, as in a default GraphBudget, are refused along with the no-fit mark. The context
  // is the caller's to release with ggml_free.
  if (budget.context_bytes > 0 && budget.context_bytes != std::numeric_limits<size_t>::max())
    ctx = ggml_init(ggml_init_params{budget.context_bytes, nullptr, true});
  if (ctx == nullptr) log_message(message);
  return ctx;
}

ggml_cgraph* new_budget_graph(ggml_context* ctx, const GraphBudget& budget, const char* message) noexcept {
  if (ctx == nullptr || budget.nodes <= 0 || budget.nodes > kGraphNodeCeiling) {
    log_message(message);
    return nullptr;
  }
  const size_t nodes = static_cast<size_t>(budget.nodes);
  const size_t need = ggml_graph_overhead_custom(nodes, false);
  // The first comparison keeps the unsigned subtraction in the second from wrapping. Only the room
  // for the graph object is checked; tensors made later draw on what is left.
  if (ggml_get_mem_size(ctx) < ggml_used_mem(ctx) || ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < need) {
    log_message(message);
    return nullptr;
  }
  return ggml_new_graph_custom(ctx, nodes, false);
}

// `data_bytes` is ignored under no_alloc, and no spare bytes are added there, so zero tensors then
// give null with the message. With data, 4096 spare bytes are added.
ggml_context* new_tensor_context(size_t n_tensors, size_t data_bytes, bool no_alloc, const char* message) noexcept {
  // With data, every tensor's start is aligned: 64 bytes a tensor cover it.
  const auto objects = checked_mul(uint64_t{n_tensors}, uint64_t{ggml_tensor_overhead()} + (no_alloc ? 0 : 64));
  const auto data = no_alloc ? std::optional<uint64_t>{0} : checked_add(uint64_t{data_bytes}, uint64_t{4096});
  const auto bytes = objects && data ? checked_add(*objects, *data) : std::nullopt;
  ggml_context* ctx = nullptr;
  if (bytes && *bytes > 0 && *bytes < std::numeric_limits<size_t>::max())
    ctx = ggml_init(ggml_init_params{static_cast<size_t>(*bytes), nullptr, no_alloc});
  if (ctx == nullptr) log_message(message);
  return ctx;
}

void flash_attn_env(bool& flash_a, bool& flash_b) noexcept {
  if (env_flag("TRANSCRIBE_NO_FLASH")) flash_a = flash_b = false;
  // Comes second, so it wins when both variables are set.
  if (env_flag("TRANSCRIBE_FORCE_FLASH")) flash_a = flash_b = true;
}

namespace graph {

ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  const int64_t* e = ne.begin();
  ggml_tensor* t = nullptr;
  switch (ne.size()) {
    case 1: t = ggml_new_tensor_1d(ctx, type, e[0]); break;
    case 2: t = ggml_new_tensor_2d(ctx, type, e[0], e[1]); break;
    case 3: t = ggml_new_tensor_3d(ctx, type, e[0], e[1], e[2]); break;
    case 4: t = ggml_new_tensor_4d(ctx, type, e[0], e[1], e[2], e[3]); break;
    default: return nullptr;
  }
  name_tensor(t, name);
  // ggml's allocator gives flagged inputs addresses of their own at the start of the graph, so
  // they can be filled before it runs.
  ggml_set_input(t);
  return t;
}

ggml_tensor* tap(ggml_tensor* tensor, const char* name) {
  name_tensor(tensor, name);
  dump_mark_output(tensor);
  return tensor;
}

ggml_tensor* tap(DumpTaps& taps, ggml_tensor* tensor, const char* name, const char* stage) {
  tap(tensor, name);
  // Dumping is tested while the graph is built; turning it on later adds no entry for this tensor.
  if (dump_active()) taps.list.push_back({name, tensor, stage});
  return tensor;
}

ggml_cgraph* new_named_graph(ggml_context* ctx, const GraphBudget& budget, const char* family,
                             const char* what) noexcept {
  // Filled only when `what` is given, and used only within the call. Text past 127 characters is
  // cut.
  char message[128];
  if (what != nullptr) std::snprintf(message, sizeof message, "%s %s: ggml_new_graph_custom failed", family, what);
  return new_budget_graph(ctx, budget, what != nullptr ? message : nullptr);
}

transcribe_status out_of_memory(const char* message) noexcept {
  transcribe_log(kLogError, "%s", message);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

}  // namespace graph

}  // namespace transcribe
