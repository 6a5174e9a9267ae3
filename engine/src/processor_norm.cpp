// Layer norm with its affine as one processor node: ggml computes it as
// three nodes (the normalisation, the product with the weight, the sum with
// the bias), each a full pass over the activations; here each row is
// normalised, scaled and shifted while it is in the core's first-level
// cache, with the same arithmetic in the same order.
#include "processor_products.hpp"

#include "products/gemm.hpp"

#include <cstdint>
#include <cstring>

namespace transcribe {
namespace {

// userdata: the epsilon's bits. src[0] x, src[1] the weight, src[2] the
// bias when there is one. Thread `ith` of `nth` takes a contiguous run of
// rows; every row is computed the same way wherever it falls, so the values
// do not depend on the thread count.
void compute_layer_norm(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
  float eps = 0.0f;
  std::memcpy(&eps, &bits, sizeof eps);
  const ggml_tensor* x = dst->src[0];
  const auto* w = static_cast<const float*>(dst->src[1]->data);
  const float* b = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const int64_t n = x->ne[0];
  const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    const int64_t i1 = r % x->ne[1], i2 = (r / x->ne[1]) % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
    const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] +
                                                    i2 * x->nb[2] + i3 * x->nb[3]);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                         i3 * dst->nb[3]);
    products::layer_norm_row(in, n, eps, w, b, out);
  }
}

// A contiguous F32 vector of n values (the weight or bias of a row of n).
bool row_vector(const ggml_tensor* t, int64_t n) noexcept {
  return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && t->ne[0] == n && ggml_nelements(t) == n;
}

}  // namespace

ggml_tensor* processor_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias,
                                  float eps) {
  if (x == nullptr || weight == nullptr || !processor_kernel_on() || !weight_on_processor(weight)) return nullptr;
  if (bias != nullptr && !weight_on_processor(bias)) return nullptr;
  const int64_t n = x->ne[0];
  // Rows of contiguous values (the only layout whose sums ggml orders as
  // the row function does); any strides between rows.
  if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || n < 1 || x->nb[1] % sizeof(float) != 0 ||
      x->nb[2] % sizeof(float) != 0 || x->nb[3] % sizeof(float) != 0 || !(eps >= 0.0f))
    return nullptr;
  if (!row_vector(weight, n) || (bias != nullptr && !row_vector(bias, n))) return nullptr;
  uint32_t bits = 0;
  std::memcpy(&bits, &eps, sizeof bits);
  ggml_tensor* args[3] = {x, weight, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, bias != nullptr ? 3 : 2,
                        compute_layer_norm, GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
}

bool is_processor_layer_norm(const ggml_tensor* node) noexcept {
  if (node == nullptr || node->op != GGML_OP_CUSTOM) return false;
  // A custom node keeps its function first in its parameters.
  ggml_custom_op_t fun = nullptr;
  std::memcpy(&fun, node->op_params, sizeof fun);
  return fun == &compute_layer_norm;
}

}  // namespace transcribe
