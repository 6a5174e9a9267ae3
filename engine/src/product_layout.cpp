#include "product_layout.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

namespace transcribe {
namespace {

using extra_bufts_fn = ggml_backend_buffer_type_t* (*)(ggml_backend_dev_t);

std::mutex& test_layouts_mutex() {
  static std::mutex m;
  return m;
}
std::vector<ProductLayout>& test_layouts() {
  static std::vector<ProductLayout> layouts;
  return layouts;
}

// Tensors chosen for a layout and the layout buffers. Read on every weight
// product a graph builder makes, written once per load.
std::shared_mutex& registry_mutex() {
  static std::shared_mutex m;
  return m;
}
std::unordered_set<const ggml_tensor*>& marked() {
  static std::unordered_set<const ggml_tensor*> set;
  return set;
}
std::vector<std::pair<ggml_backend_buffer_t, ProductLayout>>& layout_buffers() {
  static std::vector<std::pair<ggml_backend_buffer_t, ProductLayout>> list;
  return list;
}
// Lets the checks skip the locks while no layout holds anything.
std::atomic<size_t> g_marked{0};
std::atomic<size_t> g_buffers{0};

const ggml_tensor* storage_of(const ggml_tensor* t) noexcept {
  return t != nullptr && t->view_src != nullptr ? t->view_src : t;
}

bool layout_of(ggml_backend_buffer_t buffer, ProductLayout& out) {
  if (buffer == nullptr || g_buffers.load(std::memory_order_acquire) == 0) return false;
  std::shared_lock lock(registry_mutex());
  for (const auto& [b, layout] : layout_buffers())
    if (b == buffer) {
      out = layout;
      return true;
    }
  return false;
}

bool is_view_op(ggml_op op) noexcept {
  return op == GGML_OP_NONE || op == GGML_OP_VIEW || op == GGML_OP_RESHAPE || op == GGML_OP_PERMUTE ||
         op == GGML_OP_TRANSPOSE;
}

}  // namespace

std::vector<ProductLayout> product_layouts(ggml_backend_dev_t dev) {
  {
    std::lock_guard lock(test_layouts_mutex());
    if (!test_layouts().empty()) return test_layouts();
  }
  std::vector<ProductLayout> out;
  ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
  auto extra = reg != nullptr ? reinterpret_cast<extra_bufts_fn>(
                                    ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"))
                              : nullptr;
  if (extra == nullptr) return out;
  for (ggml_backend_buffer_type_t* t = extra(dev); t != nullptr && *t != nullptr; ++t)
    if (!ggml_backend_buft_is_host(*t)) out.push_back({*t, nullptr});
  return out;
}

void set_product_layouts_for_testing(std::vector<ProductLayout> layouts) {
  std::lock_guard lock(test_layouts_mutex());
  test_layouts() = std::move(layouts);
}

bool layout_accepts(ggml_backend_dev_t dev, const ProductLayout& layout, const ggml_tensor* node,
                    const ggml_tensor* weight, ggml_backend_buffer_t probe) {
  if (node == nullptr || weight == nullptr || probe == nullptr || node->view_src == weight) return false;
  if (is_view_op(node->op)) return false;
  // The node as it would be with the weight's bytes in the layout: copies,
  // so the weight the graphs share is not touched.
  ggml_tensor moved = *weight;
  moved.buffer = probe;
  moved.data = ggml_backend_buffer_get_base(probe);
  moved.extra = nullptr;
  ggml_tensor asked = *node;
  bool reads = false;
  for (ggml_tensor*& src : asked.src) {
    if (src == nullptr) continue;
    if (src == weight) {
      src = &moved;
      reads = true;
    } else if (src->view_src == weight) {
      return false;
    }
  }
  if (!reads) return false;
  if (layout.accepts != nullptr && !layout.accepts(node, weight)) return false;
  return dev != nullptr && ggml_backend_dev_supports_op(dev, &asked);
}

void mark_in_product_layout(const ggml_tensor* weight) {
  std::unique_lock lock(registry_mutex());
  if (marked().insert(weight).second) g_marked.fetch_add(1, std::memory_order_release);
}

void unmark_in_product_layout(const ggml_tensor* weight) noexcept {
  try {
    std::unique_lock lock(registry_mutex());
    if (marked().erase(weight) > 0) g_marked.fetch_sub(1, std::memory_order_release);
  } catch (...) {
    // A lock that cannot be taken leaves the mark: the tensor's products
    // then take ggml's kernels, which read any storage.
  }
}

bool in_product_layout(const ggml_tensor* tensor) noexcept {
  if (tensor == nullptr || g_marked.load(std::memory_order_acquire) == 0) return false;
  const ggml_tensor* t = storage_of(tensor);
  try {
    std::shared_lock lock(registry_mutex());
    return marked().contains(t);
  } catch (...) {
    // Counted as in the layout: ggml's product reads a plain weight too.
    return true;
  }
}

void register_layout_buffer(ggml_backend_buffer_t buffer, const ProductLayout& layout) {
  std::unique_lock lock(registry_mutex());
  layout_buffers().emplace_back(buffer, layout);
  g_buffers.fetch_add(1, std::memory_order_release);
}

void forget_layout_buffer(ggml_backend_buffer_t buffer) noexcept {
  try {
    std::unique_lock lock(registry_mutex());
    const size_t erased = std::erase_if(layout_buffers(), [buffer](const auto& e) { return e.first == buffer; });
    g_buffers.fetch_sub(erased, std::memory_order_release);
  } catch (...) {
    // The entry stays; a later buffer at the same address is then checked
    // as a layout's, which only refuses more.
  }
}

bool graph_placeable(ggml_backend_sched_t sched, const ggml_cgraph* graph, std::string& why) {
  if (sched == nullptr || graph == nullptr) return true;
  const int n_backends = ggml_backend_sched_get_n_backends(sched);
  // ggml_graph_node takes a mutable graph but changes nothing.
  auto* g = const_cast<ggml_cgraph*>(graph);
  const int n_nodes = ggml_graph_n_nodes(g);
  char text[320];
  for (int i = 0; i < n_nodes; ++i) {
    const ggml_tensor* node = ggml_graph_node(g, i);
    if (is_view_op(node->op)) continue;
    // A weight in a layout buffer: the node needs a backend that takes the
    // buffer and the operation, and the layout's rule.
    const ggml_tensor* held = nullptr;
    ProductLayout layout;
    ggml_backend_buffer_t held_buffer = nullptr;
    for (const ggml_tensor* src : node->src) {
      if (src == nullptr) continue;
      const ggml_tensor* base = storage_of(src);
      ProductLayout found;
      if (!layout_of(base->buffer, found)) continue;
      if (base != src) {
        std::snprintf(text, sizeof text, "node \"%s\" (%s) reads \"%s\", held in the processor's %s layout, through a view",
                      ggml_get_name(node), ggml_op_desc(node), ggml_get_name(base),
                      ggml_backend_buffer_name(base->buffer));
        why = text;
        return false;
      }
      held = base;
      layout = found;
      held_buffer = base->buffer;
    }
    bool placed = false;
    for (int b = 0; b < n_backends && !placed; ++b) {
      ggml_backend_t backend = ggml_backend_sched_get_backend(sched, b);
      if (held != nullptr &&
          (!ggml_backend_supports_buft(backend, ggml_backend_buffer_get_type(held_buffer)) ||
           (layout.accepts != nullptr && !layout.accepts(node, held))))
        continue;
      placed = ggml_backend_supports_op(backend, node);
    }
    if (placed) continue;
    if (held != nullptr)
      std::snprintf(text, sizeof text,
                    "node \"%s\" (%s) reads \"%s\", held in the processor's %s layout, which no backend of the "
                    "scheduler computes that operation on",
                    ggml_get_name(node), ggml_op_desc(node), ggml_get_name(held), ggml_backend_buffer_name(held_buffer));
    else
      std::snprintf(text, sizeof text, "node \"%s\" (%s) is supported by no backend of the scheduler",
                    ggml_get_name(node), ggml_op_desc(node));
    why = text;
    return false;
  }
  return true;
}

}  // namespace transcribe
