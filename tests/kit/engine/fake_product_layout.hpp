// A product layout of plain host memory standing in for the processor's
// own (AMX tiles): its rule refuses what AMX refuses, anything but ggml's
// own product with the weight as its first operand and plain F32
// activations, so the placement rule is covered on every processor.
#pragma once

#include "product_layout.hpp"

#include <ggml-backend.h>
#include <ggml.h>

namespace testkit {

inline bool fake_layout_accepts(const ggml_tensor* node, const ggml_tensor* weight) {
  return node->op == GGML_OP_MUL_MAT && node->src[0] == weight && node->src[1] != nullptr &&
         node->src[1]->type == GGML_TYPE_F32 && node->src[1] != weight;
}

// Installs the layout for loads made while it lives.
class FakeProductLayout {
 public:
  FakeProductLayout() {
    transcribe::set_product_layouts_for_testing({{ggml_backend_cpu_buffer_type(), &fake_layout_accepts}});
  }
  ~FakeProductLayout() { transcribe::set_product_layouts_for_testing({}); }
  FakeProductLayout(const FakeProductLayout&) = delete;
  FakeProductLayout& operator=(const FakeProductLayout&) = delete;
};

}  // namespace testkit
