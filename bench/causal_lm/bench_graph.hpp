// One graph of random F16/F32 weights on the CPU (mask 1) computed through
// a scheduler with a chosen thread count, for the block benchmarks.
#pragma once

#include "threads.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace blockbench {

inline void init_cpu() {
  // The static initializer runs once per process; if it throws, the next call tries again.
  static const bool done = [] {
    transcribe_init_backends_params params;
    transcribe_init_backends_params_init(&params);
    params.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    if (transcribe_init_backends_ex(&params) != TRANSCRIBE_OK) throw std::runtime_error("backend init");
    return true;
  }();
  (void)done;
}

// Call order: create weights and inputs and join them with ggml operations in ctx(), then
// commit(), build() and any number of compute() calls. commit() comes before build() so that the
// scheduler finds the weights already in memory of their own. build() is meant for one call, as
// nothing resets the graph or the upload list.
class BenchGraph {
 public:
  explicit BenchGraph(int threads) {
    init_cpu();
    backend_ = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (backend_ == nullptr) throw std::runtime_error("no CPU backend");
    // Both contexts are created with no_alloc, so they hold tensor descriptions and no data; this
    // one has room for 512 weights.
    ggml_init_params wp{ggml_tensor_overhead() * 512, nullptr, true};
    weights_ = ggml_init(wp);
    ggml_init_params gp{ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false), nullptr, true};
    ctx_ = ggml_init(gp);
    graph_ = ggml_new_graph_custom(ctx_, 16384, false);
    sched_ = ggml_backend_sched_new(&backend_, nullptr, 1, 16384, false, false);
    transcribe::sched_set_n_threads(sched_, threads);
  }
  ~BenchGraph() {
    // The backend goes last, since the scheduler and the weight buffers were made from it.
    ggml_backend_sched_free(sched_);
    ggml_free(ctx_);
    for (ggml_backend_buffer_t b : buffers_) ggml_backend_buffer_free(b);
    ggml_free(weights_);
    ggml_backend_free(backend_);
  }
  // A copy would free the same raw handles twice.
  BenchGraph(const BenchGraph&) = delete;
  BenchGraph& operator=(const BenchGraph&) = delete;

  ggml_backend_t backend() const { return backend_; }
  ggml_context* ctx() const { return ctx_; }
  ggml_cgraph* graph() const { return graph_; }

  // A weight with random values scaled by 1/sqrt(ne0) (norm-like vectors
  // around 1), allocated at commit().
  ggml_tensor* weight(ggml_type type, std::vector<int64_t> ne) {
    ggml_tensor* t = ggml_new_tensor(weights_, type, static_cast<int>(ne.size()), ne.data());
    // The tensor has no memory yet, so its values wait for commit().
    pending_.push_back(t);
    return t;
  }
  void commit() {
    buffers_.push_back(ggml_backend_alloc_ctx_tensors(weights_, backend_));
    // ggml sets missing dimensions to 1, so a tensor of shape {1024} counts as a vector and is
    // filled around 1, while {1024, 1024} gets small weights around 0.
    for (ggml_tensor* t : pending_) fill(t, t->ne[1] == 1 && t->ne[2] == 1);
    pending_.clear();
  }
  ggml_tensor* input(ggml_type type, std::vector<int64_t> ne) {
    ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_input(t);
    inputs_.push_back(t);
    return t;
  }
  // Input values, uploaded again before every compute: the scheduler may
  // reuse an input's memory once the graph has read it.
  template <class T>
  void set(ggml_tensor* t, const std::vector<T>& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(v.data());
    // The bytes are copied, so the caller's vector may go away. They are not converted: T must
    // match the tensor's type.
    uploads_.push_back({t, std::vector<uint8_t>(p, p + v.size() * sizeof(T))});
  }
  // Expands the output, allocates, fills every float input with random
  // values (others through `prepare`).
  template <class Prepare>
  void build(ggml_tensor* out, Prepare prepare) {
    ggml_set_output(out);
    ggml_build_forward_expand(graph_, out);
    if (!ggml_backend_sched_alloc_graph(sched_, graph_)) throw std::runtime_error("graph alloc");
    // An input that does not lead to the output gets no memory from the allocation above, and its
    // upload would fail.
    for (ggml_tensor* t : inputs_)
      if (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) uploads_.push_back({t, values(t, false)});
    // Uploads run in list order, so a set() made in prepare overrides the random fill of the same
    // tensor; one made before build() would be overwritten by it.
    prepare();
  }
  void compute() {
    // These copies are part of the time of each compute() call.
    for (const auto& [t, bytes] : uploads_) ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    if (ggml_backend_sched_graph_compute(sched_, graph_) != GGML_STATUS_SUCCESS) throw std::runtime_error("compute");
  }

 private:
  void fill(ggml_tensor* t, bool around_one) {
    const std::vector<uint8_t> bytes = values(t, around_one);
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
  }
  // Random values in the tensor's type.
  static std::vector<uint8_t> values(ggml_tensor* t, bool around_one) {
    // Seeding with the element count makes runs repeatable; tensors of equal size draw the same
    // sequence.
    std::mt19937 gen(static_cast<uint32_t>(ggml_nelements(t)));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Vectors land between 0.8 and 1.2. For a row length of 1024 the scale is 1/32, giving values
    // within about 0.031 of zero, which keeps sums over a row from growing with its length.
    const float scale = around_one ? 0.2f : 1.0f / std::sqrt(static_cast<float>(t->ne[0]));
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    for (float& x : v) x = (around_one ? 1.0f : 0.0f) + scale * dist(gen);
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    if (t->type == GGML_TYPE_F32) {
      std::memcpy(bytes.data(), v.data(), bytes.size());
      return bytes;
    }
    // Types other than F32 go through ggml's reference conversion, with all elements passed as one
    // run.
    ggml_get_type_traits(t->type)->from_float_ref(v.data(), bytes.data(), static_cast<int64_t>(v.size()));
    return bytes;
  }

  ggml_backend_t backend_ = nullptr;
  ggml_context* weights_ = nullptr;
  std::vector<ggml_backend_buffer_t> buffers_;
  std::vector<ggml_tensor*> pending_;
  ggml_context* ctx_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  std::vector<ggml_tensor*> inputs_;
  struct Upload {
    ggml_tensor* t;
    // Already in the tensor's own type, ready for a plain copy.
    std::vector<uint8_t> bytes;
  };
  std::vector<Upload> uploads_;
};

}  // namespace blockbench
