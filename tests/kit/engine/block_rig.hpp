// A CPU backend, a weight context and one-shot graph runs for the tests of
// the shared decoder and conformer blocks.
#pragma once

#include "kit/engine/fake_family.hpp"

#include <algorithm>
#include <cmath>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace testkit {

// Writes the values in the tensor's own type, converting the whole tensor as one run when it is
// not F32. The tensor must already have backend memory. A wrong element count records a test
// failure and returns before anything is written; the ASSERT is also why this returns void.
inline void set_floats(ggml_tensor* t, const std::vector<float>& v) {
  ASSERT_EQ(static_cast<int64_t>(v.size()), ggml_nelements(t)) << ggml_get_name(t);
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    return;
  }
  std::vector<uint8_t> bytes(ggml_nbytes(t));
  ggml_get_type_traits(t->type)->from_float_ref(v.data(), bytes.data(), static_cast<int64_t>(v.size()));
  ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
}

// The counterpart of set_floats: a tensor of another type is fetched as raw bytes and decoded, so
// quantised values come back with their rounding.
inline std::vector<float> get_floats(ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
  }
  std::vector<uint8_t> bytes(ggml_nbytes(t));
  ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
  ggml_get_type_traits(t->type)->to_float(bytes.data(), out.data(), ggml_nelements(t));
  return out;
}

// Sets a CPU backend's compute thread count (a test failure where the
// backend has no such setting).
inline void set_threads(ggml_backend_t backend, int n) {
  // The setter is looked up by name in the backend's registry, which avoids a direct call into one
  // particular backend.
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(backend));
  auto set = reinterpret_cast<void (*)(ggml_backend_t, int)>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
  ASSERT_NE(set, nullptr);
  set(backend, n);
}

// Weights come first: weight() for each one, then commit(). Each graph then takes begin(), its
// inputs, the operations built in that context, and run(). Weights outlive the graphs, so several
// graphs can use one commit.
class Rig {
 public:
  // Takes ownership of `backend`; without one, registers the CPU backend
  // alone and uses it.
  explicit Rig(ggml_backend_t backend = nullptr) {
    if (backend == nullptr) testkit::init_cpu_only_backends();
    backend_ = backend != nullptr ? backend : ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (backend_ == nullptr) throw std::runtime_error("no backend");
    // The context holds tensor descriptions only (no_alloc), with room for 256 of them; the data
    // goes into the buffers made by commit().
    ggml_init_params wp{ggml_tensor_overhead() * 256, nullptr, true};
    weights_ = ggml_init(wp);
  }
  // The backend goes last because the buffers and the graph allocator's memory were obtained
  // through it.
  ~Rig() {
    if (graph_ctx_ != nullptr) ggml_free(graph_ctx_);
    if (galloc_ != nullptr) ggml_gallocr_free(galloc_);
    for (ggml_backend_buffer_t b : buffers_) ggml_backend_buffer_free(b);
    ggml_free(weights_);
    ggml_backend_free(backend_);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  ggml_backend_t backend() const { return backend_; }

  // A weight tensor with the given values, allocated at the next commit().
  ggml_tensor* weight(ggml_type type, std::vector<int64_t> ne, std::vector<float> values) {
    // An empty value list stands for an absent weight, such as a bias a block can do without: the
    // caller gets null and nothing is queued.
    if (values.empty()) return nullptr;
    ggml_tensor* t = ggml_new_tensor(weights_, type, static_cast<int>(ne.size()), ne.data());
    pending_.push_back({t, std::move(values)});
    return t;
  }
  // Tensors have no memory until this point, which is why their values wait in pending_. A later
  // commit adds a buffer for the tensors created since.
  void commit() {
    ggml_backend_buffer_t b = ggml_backend_alloc_ctx_tensors(weights_, backend_);
    if (b == nullptr) throw std::runtime_error("weight alloc");
    buffers_.push_back(b);
    for (auto& [t, v] : pending_) set_floats(t, v);
    pending_.clear();
  }

  // A fresh graph context (inputs are created in it, then run()).
  ggml_context* begin() {
    // This ends the life of every tensor of the previous graph, outputs included, so read results
    // before the next begin().
    if (graph_ctx_ != nullptr) ggml_free(graph_ctx_);
    ggml_init_params gp{ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(8192, false), nullptr, true};
    graph_ctx_ = ggml_init(gp);
    graph_ = ggml_new_graph_custom(graph_ctx_, 8192, false);
    // The recorded fills point at tensors of the context just freed.
    inputs_.clear();
    return graph_ctx_;
  }
  ggml_cgraph* graph() const { return graph_; }
  // Only records how to fill the tensor, since it has no memory before run() allocates the graph.
  ggml_tensor* input(ggml_type type, std::vector<int64_t> ne, std::function<void(ggml_tensor*)> fill) {
    ggml_tensor* t = ggml_new_tensor(graph_ctx_, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_input(t);
    inputs_.push_back({t, std::move(fill)});
    return t;
  }
  ggml_tensor* input_f(std::vector<int64_t> ne, std::vector<float> v, ggml_type type = GGML_TYPE_F32) {
    return input(type, std::move(ne), [v](ggml_tensor* t) { set_floats(t, v); });
  }
  template <class T>
  ggml_tensor* input_raw(ggml_type type, std::vector<int64_t> ne, std::vector<T> v) {
    return input(type, std::move(ne), [v](ggml_tensor* t) {
      // The byte count must match exactly: three int32_t values need a tensor of 12 bytes.
      ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(T));
      ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
    });
  }
  // Builds the outputs into the graph, allocates, fills the inputs (then
  // calls `prepare` for tensors a builder made itself) and computes.
  void run(std::vector<ggml_tensor*> outputs, const std::function<void()>& prepare = {}) {
    for (ggml_tensor* o : outputs) {
      // Marking the tensor as an output keeps the allocator from reusing its memory for later
      // nodes, so it can still be read after the computation.
      ggml_set_output(o);
      ggml_build_forward_expand(graph_, o);
    }
    if (galloc_ == nullptr) galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
    // Allocation has to precede the fills, and the fills the computation. It covers only tensors
    // that belong to the graph, so each input must feed one of the outputs.
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc_, graph_));
    for (auto& [t, fill] : inputs_) fill(t);
    if (prepare) prepare();
    ASSERT_EQ(ggml_backend_graph_compute(backend_, graph_), GGML_STATUS_SUCCESS);
  }

 private:
  struct Pending {
    ggml_tensor* t;
    std::vector<float> values;
  };
  struct Input {
    ggml_tensor* t;
    std::function<void(ggml_tensor*)> fill;
  };
  ggml_backend_t backend_ = nullptr;
  ggml_context* weights_ = nullptr;
  std::vector<ggml_backend_buffer_t> buffers_;
  std::vector<Pending> pending_;
  ggml_context* graph_ctx_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_gallocr_t galloc_ = nullptr;
  std::vector<Input> inputs_;
};

// Largest absolute difference.
inline double max_diff(const std::vector<float>& got, const std::vector<double>& want) {
  // A size mismatch returns a huge difference, so a tolerance check fails instead of passing on
  // the common part.
  if (got.size() != want.size()) return 1e30;
  double m = 0.0;
  for (size_t i = 0; i < got.size(); ++i) m = std::max(m, std::abs(static_cast<double>(got[i]) - want[i]));
  return m;
}

}  // namespace testkit
