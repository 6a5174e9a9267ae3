#include "processor_products.hpp"

#include "product_layout.hpp"
#include "products/gemm.hpp"

#include <ggml-backend.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace transcribe {
namespace {

std::atomic<bool> g_products_on{true};

// Rows of a weight widened for packing, kPanelColumns rows of one depth
// slice at a time; kept for the thread's life.
thread_local std::vector<float> t_widened;

// The weight of a product (a's 2-D slice at `base`, F32 or a type ggml
// widens) as the kernel's second factor: each block is widened from the
// stored type and packed where the kernel asks for it, so no F32 copy of a
// weight outlives the block.
class WeightRows final : public products::Factor {
 public:
  WeightRows(const ggml_tensor* a, const char* base) : a_(a), base_(base) {}

  void pack(int64_t n0, int64_t nc, int64_t k0, int64_t kc, float* out) const noexcept override {
    const size_t row_bytes = a_->nb[1];
    for (int64_t j = 0; j < nc; j += products::kPanelColumns, out += kc * products::kPanelColumns) {
      const int64_t n = std::min(products::kPanelColumns, nc - j);
      const char* first = base_ + (n0 + j) * row_bytes;
      if (a_->type == GGML_TYPE_F32) {
        products::pack_panel_rows(reinterpret_cast<const float*>(first) + k0,
                                  static_cast<int64_t>(row_bytes / sizeof(float)), n, kc, out);
        continue;
      }
      // k0 is a multiple of the depth slice, so of every type's block.
      const size_t offset = ggml_row_size(a_->type, k0);
      if (a_->type == GGML_TYPE_F16) {
        products::pack_panel_f16(reinterpret_cast<const uint16_t*>(first + offset),
                                 static_cast<int64_t>(row_bytes / sizeof(uint16_t)), n, kc, out);
        continue;
      }
      if (a_->type == GGML_TYPE_Q8_0) {
        products::pack_panel_q8_0(first + offset, row_bytes, n, kc, out);
        continue;
      }
      if (t_widened.size() < static_cast<size_t>(products::kPanelColumns * kc))
        t_widened.resize(static_cast<size_t>(products::kPanelColumns * products::kDepthSlice));
      float* rows = t_widened.data();
      for (int64_t i = 0; i < n; ++i)
        ggml_get_type_traits(a_->type)->to_float(first + i * row_bytes + offset, rows + i * kc, kc);
      products::pack_panel_rows(rows, kc, n, kc, out);
    }
  }

 private:
  const ggml_tensor* a_;
  const char* base_;
};

// Rows of the first factor in one register block of the kernel.
constexpr int64_t kStripRows = 6;

// How a product's threads split it: `column_groups` runs of the panels of
// every batch (batch after batch) times `row_groups` runs of row strips.
// Every output is summed in the kernel's fixed order wherever it falls, so
// the split follows the thread count freely: it minimises a thread's
// multiply-adds plus its packing (each a thread's own copy of its weight
// columns and of its rows, per block of kBlockColumns columns).
struct Split {
  int64_t column_groups = 1, row_groups = 1;
};

Split split_for(int64_t panels, int64_t strips, int64_t k, int nth) {
  Split best;
  double best_cost = -1.0;
  for (int64_t rows = 1; rows <= nth; ++rows) {
    const int64_t columns = nth / rows;
    const int64_t my_panels = (panels + columns - 1) / columns;
    const int64_t my_strips = (strips + rows - 1) / rows;
    const int64_t blocks =
        (my_panels * products::kPanelColumns + products::kBlockColumns - 1) / products::kBlockColumns + 1;
    // In multiply-adds of 8 lanes: a 6 x 16 block is 12 per depth; packing
    // costs about one per 4 values.
    const double cost = static_cast<double>(k) * (12.0 * static_cast<double>(my_panels * my_strips) +
                                                  4.0 * static_cast<double>(my_panels) +
                                                  1.5 * static_cast<double>(my_strips * blocks));
    if (best_cost < 0.0 || cost < best_cost) {
      best_cost = cost;
      best = {columns, rows};
    }
  }
  return best;
}

// What a product node does after its sum, packed in its user data: the
// finish's kind in the low byte, a bias at src[2] in bit 8, a residual
// (the last source) scaled by the float in the high 32 bits.
constexpr uintptr_t kProductHasBias = uintptr_t{1} << 8;

void* product_userdata(products::Finish::Kind kind, bool has_bias, float scale) noexcept {
  uint32_t bits = 0;
  std::memcpy(&bits, &scale, sizeof bits);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(kind) | (has_bias ? kProductHasBias : 0) |
                                 (static_cast<uintptr_t>(bits) << 32));
}

// Thread `ith` of `nth` computes its run of column panels (over every batch)
// for its run of rows, as product_userdata describes.
void compute_product(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto packed = reinterpret_cast<uintptr_t>(userdata);
  const auto kind = static_cast<products::Finish::Kind>(packed & 0xff);
  const uint32_t scale_bits = static_cast<uint32_t>(packed >> 32);
  float scale = 1.0f;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const ggml_tensor* residual = kind == products::Finish::Kind::kResidual ? dst->src[(packed & kProductHasBias) ? 3 : 2]
                                                                          : nullptr;
  const int64_t k = a->ne[0];
  const int64_t n_cols = a->ne[1];
  const int64_t n_rows = b->ne[1];
  const int64_t batches = b->ne[2] * b->ne[3];
  const int64_t r2 = b->ne[2] / a->ne[2];
  const int64_t r3 = b->ne[3] / a->ne[3];
  const float* bias = (packed & kProductHasBias) ? static_cast<const float*>(dst->src[2]->data) : nullptr;

  const int64_t panels = (n_cols + products::kPanelColumns - 1) / products::kPanelColumns;
  const int64_t strips = (n_rows + kStripRows - 1) / kStripRows;
  const Split split = split_for(panels * batches, strips, k, nth);
  const int64_t column_group = ith % split.column_groups, row_group = ith / split.column_groups;
  if (row_group >= split.row_groups) return;
  const int64_t all_panels = panels * batches;
  const int64_t g0 = all_panels * column_group / split.column_groups;
  const int64_t g1 = all_panels * (column_group + 1) / split.column_groups;
  const int64_t s0 = strips * row_group / split.row_groups, s1 = strips * (row_group + 1) / split.row_groups;
  const int64_t r0 = s0 * kStripRows, r1 = std::min(n_rows, s1 * kStripRows);
  if (r0 >= r1) return;
  const int64_t ldx = static_cast<int64_t>(b->nb[1] / sizeof(float));
  const int64_t ldy = static_cast<int64_t>(dst->nb[1] / sizeof(float));

  for (int64_t g = g0; g < g1;) {
    const int64_t batch = g / panels;
    const int64_t p0 = g % panels, p1 = std::min(panels, p0 + (g1 - g));
    g += p1 - p0;
    const int64_t c0 = p0 * products::kPanelColumns, c1 = std::min(n_cols, p1 * products::kPanelColumns);
    const int64_t i2 = batch % b->ne[2];
    const int64_t i3 = batch / b->ne[2];
    const char* a_base = static_cast<const char*>(a->data) + (i2 / r2) * a->nb[2] + (i3 / r3) * a->nb[3];
    const char* b_base = static_cast<const char*>(b->data) + i2 * b->nb[2] + i3 * b->nb[3];
    char* d_base = static_cast<char*>(dst->data) + i2 * dst->nb[2] + i3 * dst->nb[3];
    const float* x = reinterpret_cast<const float*>(b_base + r0 * b->nb[1]);
    float* y = reinterpret_cast<float*>(d_base + r0 * dst->nb[1]) + c0;
    products::Finish finish;
    finish.kind = kind;
    if (residual != nullptr) {
      const char* r_base = static_cast<const char*>(residual->data) + i2 * residual->nb[2] + i3 * residual->nb[3];
      finish = products::Finish::residual_sum(reinterpret_cast<const float*>(r_base + r0 * residual->nb[1]) + c0,
                                              static_cast<int64_t>(residual->nb[1] / sizeof(float)), scale);
    }
    products::multiply(r1 - r0, c0, c1 - c0, k, x, ldx, WeightRows(a, a_base), bias != nullptr ? bias + c0 : nullptr,
                       y, ldy, finish);
  }
}

// compute_product for a contiguous result laid out in other extents of the
// same count: the product's own extents are restored for the kernel.
void compute_product_reshaped(ggml_tensor* dst, int ith, int nth, void* userdata) {
  ggml_tensor flat = *dst;
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int64_t ne[4] = {a->ne[1], b->ne[1], b->ne[2], b->ne[3]};
  flat.nb[0] = sizeof(float);
  for (int i = 0; i < 4; ++i) {
    flat.ne[i] = ne[i];
    if (i > 0) flat.nb[i] = flat.nb[i - 1] * static_cast<size_t>(ne[i - 1]);
  }
  compute_product(&flat, ith, nth, userdata);
}

// Rows n0 .. n1-1 of the 2-D slice of `a` at `base` (F32 or a type ggml
// widens), as F32 rows of a->ne[0] values: the tensor's own memory for F32,
// else `buffer`. *ld receives the row stride in floats.
const float* widened_rows(const ggml_tensor* a, const char* base, int64_t n0, int64_t n1, std::vector<float>& buffer,
                          int64_t* ld) {
  const int64_t k = a->ne[0];
  if (a->type == GGML_TYPE_F32) {
    *ld = static_cast<int64_t>(a->nb[1] / sizeof(float));
    return reinterpret_cast<const float*>(base + n0 * a->nb[1]);
  }
  const size_t count = static_cast<size_t>((n1 - n0) * k);
  if (buffer.size() < count) buffer.resize(count);
  float* out = buffer.data();
  if (a->type == GGML_TYPE_F16) {
    for (int64_t n = n0; n < n1; ++n)
      products::f16_to_f32(reinterpret_cast<const uint16_t*>(base + n * a->nb[1]), out + (n - n0) * k, k);
  } else {
    const ggml_to_float_t to_float = ggml_get_type_traits(a->type)->to_float;
    for (int64_t n = n0; n < n1; ++n) to_float(base + n * a->nb[1], out + (n - n0) * k, k);
  }
  *ld = k;
  return out;
}

// The queries of one block of one head: the scores of a block of this
// many rows (kAttentionBlock x T_kv floats) stay in the core's cache
// between the two products.
constexpr int64_t kAttentionBlock = 64;

// Keys or values of one head widened to F32 for a thread, kept while the
// thread's next block of the same node reads the same head. Never across
// nodes: the graph allocator gives a later node's keys the same address,
// and a cached graph computes the same node again over new values.
struct WidenedHead {
  std::vector<float> values;
  const void* source = nullptr;
  int64_t head = -1, batch = -1;
};
thread_local WidenedHead t_keys;
thread_local WidenedHead t_values;
thread_local std::vector<float> t_scores;

// The keys and values of one head packed as the kernel's second factors,
// kept while the thread's next block of queries reads the same head: every
// block multiplies by them, and packing them for each block would cost a
// third of the products. Never across nodes, for the reason above.
struct PackedHead {
  products::PackedFactor factor;
  int64_t head = -1, batch = -1;
};
thread_local PackedHead t_packed_keys;
thread_local PackedHead t_packed_values;

// Rows of head (h, n) of k or v as F32: the tensor's memory for F32, else
// the thread's copy. *ld receives the row stride in floats.
const float* head_rows(const ggml_tensor* t, int64_t h, int64_t n, WidenedHead& cache, int64_t* ld) {
  const char* base = static_cast<const char*>(t->data) + h * t->nb[2] + n * t->nb[3];
  if (t->type != GGML_TYPE_F32 && cache.source == t->data && cache.head == h && cache.batch == n) {
    *ld = t->ne[0];
    return cache.values.data();
  }
  const float* rows = widened_rows(t, base, 0, t->ne[1], cache.values, ld);
  cache.source = t->data;
  cache.head = h;
  cache.batch = n;
  return rows;
}

// Thread `ith` of `nth` takes a contiguous run of (head, batch, query
// block) units, so its blocks mostly share one head's keys and values.
void compute_attention(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const ggml_tensor* mask = dst->src[3];
  float scale = 0.0f;
  const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
  std::memcpy(&scale, &bits, sizeof scale);
  const int64_t d = q->ne[0], t_q = q->ne[1], heads = q->ne[2], batches = q->ne[3];
  const int64_t t_kv = k->ne[1], dv = v->ne[0];
  const int64_t group = heads / k->ne[2];
  const int64_t blocks = (t_q + kAttentionBlock - 1) / kAttentionBlock;
  const int64_t units = heads * batches * blocks;
  const int64_t first = units * ith / nth, last = units * (ith + 1) / nth;
  if (first == last) return;
  t_keys.source = nullptr;
  t_values.source = nullptr;
  t_packed_keys.head = t_packed_values.head = -1;
  if (t_scores.size() < static_cast<size_t>(kAttentionBlock * t_kv))
    t_scores.resize(static_cast<size_t>(kAttentionBlock * t_kv));
  float* scores = t_scores.data();
  for (int64_t u = first; u < last; ++u) {
    const int64_t block = u % blocks;
    const int64_t h = (u / blocks) % heads;
    const int64_t n = u / (blocks * heads);
    const int64_t t0 = block * kAttentionBlock;
    const int64_t rows = std::min(kAttentionBlock, t_q - t0);
    if (t_packed_keys.head != h / group || t_packed_keys.batch != n) {
      int64_t ldk = 0, ldv = 0;
      const float* keys = head_rows(k, h / group, n, t_keys, &ldk);
      const float* values = head_rows(v, h / group, n, t_values, &ldv);
      products::pack_transposed(t_packed_keys.factor, keys, ldk, t_kv, d);
      products::pack_plain(t_packed_values.factor, values, ldv, t_kv, dv);
      t_packed_keys.head = t_packed_values.head = h / group;
      t_packed_keys.batch = t_packed_values.batch = n;
    }
    const float* queries =
        reinterpret_cast<const float*>(static_cast<const char*>(q->data) + t0 * q->nb[1] + h * q->nb[2] + n * q->nb[3]);
    products::multiply(rows, 0, t_kv, d, queries, static_cast<int64_t>(q->nb[1] / sizeof(float)),
                       t_packed_keys.factor, nullptr, scores, t_kv);
    for (int64_t r = 0; r < rows; ++r) {
      const float* mask_f32 = nullptr;
      const uint16_t* mask_f16 = nullptr;
      if (mask != nullptr) {
        const char* row = static_cast<const char*>(mask->data) + (t0 + r) * mask->nb[1] +
                          (h % mask->ne[2]) * mask->nb[2] + (n % mask->ne[3]) * mask->nb[3];
        if (mask->type == GGML_TYPE_F32)
          mask_f32 = reinterpret_cast<const float*>(row);
        else
          mask_f16 = reinterpret_cast<const uint16_t*>(row);
      }
      products::softmax_row(scores + r * t_kv, t_kv, scale, mask_f32, mask_f16);
    }
    float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1] + t0 * dst->nb[2] +
                                          n * dst->nb[3]);
    products::multiply(rows, 0, dv, t_kv, scores, t_kv, t_packed_values.factor, nullptr, out,
                       static_cast<int64_t>(dst->nb[2] / sizeof(float)));
  }
}

// Thread `ith` of `nth` takes a contiguous run of rows.
void compute_gelu(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* x = dst->src[0];
  const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
  const int64_t first = rows * ith / nth, last = rows * (ith + 1) / nth;
  for (int64_t r = first; r < last; ++r) {
    const int64_t i1 = r % x->ne[1], i2 = (r / x->ne[1]) % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
    const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] +
                                                    i2 * x->nb[2] + i3 * x->nb[3]);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                         i3 * dst->nb[3]);
    products::gelu_erf_row(in, out, x->ne[0]);
  }
}

bool rows_readable(const ggml_tensor* t) noexcept {
  return (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) && t->nb[0] == ggml_type_size(t->type) &&
         t->nb[1] % ggml_type_size(t->type) == 0;
}

}  // namespace

bool processor_attention_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                              const ggml_tensor* mask) noexcept {
  if (q == nullptr || k == nullptr || v == nullptr || !processor_products_on() || !products::gemm_available())
    return false;
  if (q->type != GGML_TYPE_F32 || !rows_readable(q) || !rows_readable(k) || !rows_readable(v)) return false;
  if (q->ne[0] != k->ne[0] || k->ne[1] != v->ne[1] || k->ne[2] != v->ne[2] || k->ne[2] <= 0 ||
      q->ne[2] % k->ne[2] != 0 || k->ne[3] != q->ne[3] || v->ne[3] != q->ne[3] || k->ne[1] <= 0)
    return false;
  if (mask == nullptr) return true;
  return rows_readable(mask) && mask->ne[0] == k->ne[1] && mask->ne[1] >= q->ne[1] &&
         (mask->ne[2] == 1 || mask->ne[2] == q->ne[2]) && (mask->ne[3] == 1 || mask->ne[3] == q->ne[3]);
}

ggml_tensor* processor_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                 ggml_tensor* mask, float scale) {
  ggml_tensor* args[4] = {q, k, v, mask};
  uint32_t bits = 0;
  std::memcpy(&bits, &scale, sizeof bits);
  // The scale travels in the user-data word: the node needs nothing else.
  void* userdata = reinterpret_cast<void*>(static_cast<uintptr_t>(bits));
  return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3], args, mask != nullptr ? 4 : 3,
                        compute_attention, GGML_N_TASKS_MAX, userdata);
}

bool weight_on_processor(const ggml_tensor* weight) noexcept {
  // A view (a reshaped kernel) gets its buffer only when a graph is
  // allocated; its source has it.
  if (weight != nullptr && weight->view_src != nullptr) weight = weight->view_src;
  if (weight == nullptr || weight->buffer == nullptr || in_product_layout(weight)) return false;
  if (!ggml_backend_buffer_is_host(weight->buffer)) return false;
  // ggml's own processor buffer types name no device; a host buffer that
  // names one must name a processor (a GPU that maps host memory computes
  // there itself).
  ggml_backend_buffer_type_t type = ggml_backend_buffer_get_type(weight->buffer);
  ggml_backend_dev_t device = type != nullptr ? ggml_backend_buft_get_device(type) : nullptr;
  return device == nullptr || ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

bool processor_mul_mat_fits(const ggml_tensor* a, const ggml_tensor* b) noexcept {
  if (a == nullptr || b == nullptr || !processor_products_on() || !products::gemm_available()) return false;
  if (b->type != GGML_TYPE_F32 || b->nb[0] != sizeof(float) || b->nb[1] % sizeof(float) != 0) return false;
  if (a->type != GGML_TYPE_F32) {
    const ggml_type_traits* traits = ggml_get_type_traits(a->type);
    if (traits == nullptr || traits->to_float == nullptr) return false;
    if (a->ne[0] % ggml_blck_size(a->type) != 0) return false;
  }
  if (a->nb[0] != ggml_type_size(a->type) || (a->type == GGML_TYPE_F32 && a->nb[1] % sizeof(float) != 0))
    return false;
  if (a->ne[0] != b->ne[0] || a->ne[2] <= 0 || a->ne[3] <= 0) return false;
  return b->ne[2] % a->ne[2] == 0 && b->ne[3] % a->ne[3] == 0;
}

ggml_tensor* processor_mul_mat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, ggml_tensor* bias) {
  ggml_tensor* args[3] = {a, b, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3], args, bias != nullptr ? 3 : 2,
                        compute_product, GGML_N_TASKS_MAX,
                        product_userdata(products::Finish::Kind::kNone, bias != nullptr, 1.0f));
}

ggml_tensor* processor_mul_mat_4d(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, int64_t ne0, int64_t ne1,
                                  int64_t ne2, int64_t ne3) {
  if (ne0 * ne1 * ne2 * ne3 != a->ne[1] * b->ne[1] * b->ne[2] * b->ne[3]) return nullptr;
  ggml_tensor* args[2] = {a, b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3, args, 2, compute_product_reshaped, GGML_N_TASKS_MAX,
                        nullptr);
}

bool bias_fits(const ggml_tensor* a, const ggml_tensor* bias) noexcept {
  return a != nullptr && bias != nullptr && bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) &&
         bias->ne[0] == a->ne[1] && ggml_nelements(bias) == a->ne[1];
}

namespace {

ggml_custom_op_t custom_function(const ggml_tensor* node) noexcept {
  if (node == nullptr || node->op != GGML_OP_CUSTOM) return nullptr;
  // A custom node keeps its function first in its parameters.
  ggml_custom_op_t fun = nullptr;
  std::memcpy(&fun, node->op_params, sizeof fun);
  return fun;
}

}  // namespace

bool is_processor_product(const ggml_tensor* node) noexcept {
  const ggml_custom_op_t fun = custom_function(node);
  return fun == &compute_product || fun == &compute_product_reshaped;
}

bool is_processor_attention(const ggml_tensor* node) noexcept { return custom_function(node) == &compute_attention; }

bool is_processor_gelu(const ggml_tensor* node) noexcept { return custom_function(node) == &compute_gelu; }

ggml_tensor* weight_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, bool* bias_added) {
  if (bias_added != nullptr) *bias_added = false;
  const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
  if (rows < kProcessorProductMinRows || !weight_on_processor(w) || !processor_mul_mat_fits(w, x))
    return ggml_mul_mat(ctx, w, x);
  if (bias_added == nullptr || !bias_fits(w, bias)) return processor_mul_mat(ctx, w, x);
  *bias_added = true;
  return processor_mul_mat(ctx, w, x, bias);
}

namespace {

// Whether the graph that `witness`, one of its weights, belongs to computes
// on the processor: the weight is in plain processor memory or in the
// processor's own product layout.
bool graph_on_processor(const ggml_tensor* witness) noexcept {
  return weight_on_processor(witness) || in_product_layout(witness);
}

}  // namespace

ggml_tensor* activation_mul_mat(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b, const ggml_tensor* witness) {
  if (b->ne[1] >= kProcessorProductMinRows && graph_on_processor(witness) && !in_product_layout(a) &&
      !in_product_layout(b) && processor_mul_mat_fits(a, b))
    return processor_mul_mat(ctx, a, b);
  return ggml_mul_mat(ctx, a, b);
}

bool processor_attention_applies(const ggml_tensor* witness, int64_t queries) noexcept {
  return queries >= kProcessorProductMinRows && processor_kernel_on() && graph_on_processor(witness);
}

ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x, const ggml_tensor* witness) {
  if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || !processor_kernel_on() ||
      !graph_on_processor(witness))
    return ggml_gelu_erf(ctx, x);
  ggml_tensor* args[1] = {x};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 1, compute_gelu,
                        GGML_N_TASKS_MAX, nullptr);
}

bool processor_kernel_on() noexcept { return processor_products_on() && products::gemm_available(); }

void set_processor_products(bool on) noexcept { g_products_on.store(on, std::memory_order_relaxed); }

bool processor_products_on() noexcept { return g_products_on.load(std::memory_order_relaxed); }

namespace {

// Whether weight_mul_mat would take the kernel for w · x and the node can
// add the bias (or there is none).
bool finished_product_fits(const ggml_tensor* w, const ggml_tensor* x, const ggml_tensor* bias) noexcept {
  const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
  return rows >= kProcessorProductMinRows && weight_on_processor(w) && processor_mul_mat_fits(w, x) &&
         (bias == nullptr || bias_fits(w, bias));
}

// A product node of w · x + bias with an element-wise finish, where
// finished_product_fits holds; else null.
ggml_tensor* finished_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                              products::Finish::Kind kind) {
  if (!finished_product_fits(w, x, bias)) return nullptr;
  ggml_tensor* args[3] = {w, x, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, bias != nullptr ? 3 : 2,
                        compute_product, GGML_N_TASKS_MAX, product_userdata(kind, bias != nullptr, 1.0f));
}

}  // namespace

ggml_tensor* weight_mul_mat_silu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
  return finished_product(ctx, w, x, bias, products::Finish::Kind::kSilu);
}

ggml_tensor* weight_mul_mat_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
  return finished_product(ctx, w, x, bias, products::Finish::Kind::kGelu);
}

ggml_tensor* weight_mul_mat_residual(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                                     ggml_tensor* residual, float scale) {
  if (!finished_product_fits(w, x, bias)) return nullptr;
  // The residual is read where the output is written: F32 rows of the
  // output's extents (any row and batch strides).
  if (residual == nullptr || residual->type != GGML_TYPE_F32 || residual->nb[0] != sizeof(float) ||
      residual->ne[0] != w->ne[1] || residual->ne[1] != x->ne[1] || residual->ne[2] != x->ne[2] ||
      residual->ne[3] != x->ne[3] || residual->nb[1] % sizeof(float) != 0)
    return nullptr;
  ggml_tensor* args[4] = {w, x, bias, residual};
  if (bias == nullptr) args[2] = residual;
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, bias != nullptr ? 4 : 3,
                        compute_product, GGML_N_TASKS_MAX,
                        product_userdata(products::Finish::Kind::kResidual, bias != nullptr, scale));
}

namespace {

// Times of one unit of work of the element-wise nodes.
constexpr int64_t kGluTimes = 16;
constexpr int64_t kDepthwiseTimes = 64;

bool plain_f32(const ggml_tensor* t) noexcept { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); }

bool channel_vector(const ggml_tensor* t, int64_t channels) noexcept {
  return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == channels;
}

void compute_glu(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* y = dst->src[0];
  const int64_t C = dst->ne[1], T = dst->ne[0], B = dst->ne[2];
  const int64_t blocks = (T + kGluTimes - 1) / kGluTimes;
  const int64_t units = blocks * B;
  for (int64_t u = units * ith / nth; u < units * (ith + 1) / nth; ++u) {
    const int64_t b = u / blocks, t0 = (u % blocks) * kGluTimes, t1 = std::min(T, t0 + kGluTimes);
    const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(y->data) + b * y->nb[2]);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + b * dst->nb[2]) + t0;
    products::glu_transposed(in, static_cast<int64_t>(y->nb[1] / sizeof(float)), C, t0, t1, out,
                             static_cast<int64_t>(dst->nb[1] / sizeof(float)));
  }
}

// userdata: the padding times two, plus one when src[2] is a bias.
void compute_depthwise(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto packed = reinterpret_cast<uintptr_t>(userdata);
  const bool has_bias = (packed & 1u) != 0;
  const auto pad = static_cast<int64_t>(packed >> 1);
  const ggml_tensor* g = dst->src[0];
  const ggml_tensor* kernel = dst->src[1];
  const float* bias = has_bias ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const auto* scale = static_cast<const float*>(dst->src[has_bias ? 3 : 2]->data);
  const auto* shift = static_cast<const float*>(dst->src[has_bias ? 4 : 3]->data);
  const int64_t C = dst->ne[0], T = dst->ne[1], B = dst->ne[2];
  const int64_t blocks = (T + kDepthwiseTimes - 1) / kDepthwiseTimes;
  const int64_t units = blocks * B;
  const int64_t ldo = static_cast<int64_t>(dst->nb[1] / sizeof(float));
  for (int64_t u = units * ith / nth; u < units * (ith + 1) / nth; ++u) {
    const int64_t b = u / blocks, t0 = (u % blocks) * kDepthwiseTimes, t1 = std::min(T, t0 + kDepthwiseTimes);
    const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(g->data) + b * g->nb[2]);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + b * dst->nb[2]) + t0 * ldo;
    products::depthwise_affine_silu(in, static_cast<int64_t>(g->nb[1] / sizeof(float)), g->ne[0], C,
                                    static_cast<const float*>(kernel->data), kernel->ne[0], pad, bias, scale, shift,
                                    t0, t1, out, ldo);
  }
}

}  // namespace

ggml_tensor* glu_time_major(ggml_context* ctx, ggml_tensor* y, const ggml_tensor* witness) {
  if (!processor_kernel_on() || !weight_on_processor(witness) || !plain_f32(y) || y->ne[0] % 2 != 0 ||
      y->ne[3] != 1 || y->nb[1] % sizeof(float) != 0)
    return nullptr;
  ggml_tensor* args[1] = {y};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[1], y->ne[0] / 2, y->ne[2], 1, args, 1, compute_glu,
                        GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* depthwise_affine_silu(ggml_context* ctx, ggml_tensor* g, ggml_tensor* kernel, ggml_tensor* bias,
                                   ggml_tensor* scale, ggml_tensor* shift, int pad, const ggml_tensor* witness) {
  const int64_t C = g->ne[1], K = kernel->ne[0];
  if (!processor_kernel_on() || !weight_on_processor(witness) || !plain_f32(g) || g->ne[3] != 1 || pad < 0 ||
      g->nb[1] % sizeof(float) != 0 || K < 1 || ggml_nelements(kernel) != K * C || !ggml_is_contiguous(kernel) ||
      g->ne[0] + 2 * pad < K || (bias != nullptr && !channel_vector(bias, C)) || !channel_vector(scale, C) ||
      !channel_vector(shift, C))
    return nullptr;
  if (kernel->type != GGML_TYPE_F32) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
  ggml_tensor* args[5] = {};
  int n_args = 0;
  args[n_args++] = g;
  args[n_args++] = kernel;
  if (bias != nullptr) args[n_args++] = bias;
  args[n_args++] = scale;
  args[n_args++] = shift;
  const auto packed = (static_cast<uintptr_t>(pad) << 1) | (bias != nullptr ? 1u : 0u);
  return ggml_custom_4d(ctx, GGML_TYPE_F32, C, g->ne[0] + 2 * pad - K + 1, g->ne[2], 1, args, n_args,
                        compute_depthwise, GGML_N_TASKS_MAX, reinterpret_cast<void*>(packed));
}

bool is_processor_elementwise(const ggml_tensor* node) noexcept {
  const ggml_custom_op_t fun = custom_function(node);
  return fun == &compute_glu || fun == &compute_depthwise;
}

}  // namespace transcribe
