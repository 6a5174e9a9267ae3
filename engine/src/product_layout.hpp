// The processor's own product layouts (AMX tiles, repacked blocks): buffer
// types whose bytes only some of ggml's products can read. Which weights
// are in one, which nodes may read them, and the check that every node of
// a graph has a backend before the scheduler splits it (ggml's split
// asserts on a node that none accepts).
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <string>
#include <vector>

namespace transcribe {

struct ProductLayout {
  ggml_backend_buffer_type_t type = nullptr;
  // Whether `node` may read `weight` (one of its sources) held in this
  // layout, beside what the backends answer for it. Null for the device's
  // own layouts, whose answer is the device's supports_op alone.
  bool (*accepts)(const ggml_tensor* node, const ggml_tensor* weight) = nullptr;
};

// The layouts of the processor device `dev`: its extra buffer types that
// are not host memory (for them the device answers a product by the buffer
// type's own rule), or those set for tests.
std::vector<ProductLayout> product_layouts(ggml_backend_dev_t dev);

// Replaces the device's layouts by `layouts` for loads from now on, process-
// wide; an empty list gives the device's own back. For tests: a layout of
// plain host memory whose rule refuses what a real one refuses covers the
// placement on processors without one.
void set_product_layouts_for_testing(std::vector<ProductLayout> layouts);

// Whether `node` may read `weight` when the weight's bytes lie in `probe`,
// a buffer of the layout: the device's supports_op with the weight in that
// buffer, and the layout's own rule. A node that reads it through a view is
// never accepted: the layout's products take the tensor itself.
bool layout_accepts(ggml_backend_dev_t dev, const ProductLayout& layout, const ggml_tensor* node,
                    const ggml_tensor* weight, ggml_backend_buffer_t probe);

// The weights chosen for a layout, from the load's choice until the model
// frees them: the processor kernel's custom nodes never read them.
void mark_in_product_layout(const ggml_tensor* weight);
void unmark_in_product_layout(const ggml_tensor* weight) noexcept;
// Whether the tensor (or the tensor it views) is one of them.
bool in_product_layout(const ggml_tensor* tensor) noexcept;

// The buffers that hold a layout's weights, with their layout.
void register_layout_buffer(ggml_backend_buffer_t buffer, const ProductLayout& layout);
void forget_layout_buffer(ggml_backend_buffer_t buffer) noexcept;

// Whether every node of the graph can be placed on a backend of the
// scheduler: a backend supports its operation, and a node that reads a
// weight in a layout buffer is accepted there (by a backend that takes the
// buffer's type and the layout's rule). On a node that cannot be placed,
// false with a message naming it in `why`.
bool graph_placeable(ggml_backend_sched_t sched, const ggml_cgraph* graph, std::string& why);

}  // namespace transcribe
