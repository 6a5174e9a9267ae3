// Shared pieces of the Moonshine tests: loading a fixture file through the
// load hook, a session on it, and computing one graph on the model's
// backends.
#pragma once

#include "arch/moonshine/moonshine.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/moonshine_gguf.hpp"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <vector>

namespace moonshine_test {

using transcribe::moonshine::MoonshineModel;
using transcribe::moonshine::MoonshineSession;

using testkit::family::ModelPtr;
using testkit::family::SessionPtr;

inline transcribe_load_params cpu_params() { return testkit::family::cpu_load_params(); }

// Writes the builder and loads it through moonshine::load, with the
// processor's backend alone registered: a Vulkan module loaded and never
// used keeps allocations past the end of the process.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const transcribe_load_params* params = nullptr, const char* name = "m.gguf") {
  testkit::family::init_cpu_backends_or_earlier();
  return testkit::family::load_through(transcribe::moonshine::load, b, dir, out, name, params);
}

inline MoonshineModel* as_moonshine(const ModelPtr& m) { return dynamic_cast<MoonshineModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t kv_type = 0) {
  return testkit::family::open_session_through(transcribe::moonshine::init_context, model, 2, kv_type);
}

inline MoonshineSession* as_moonshine(const SessionPtr& s) { return dynamic_cast<MoonshineSession*>(s.get()); }

// A fresh metadata-only context of the session for one graph.
inline ggml_context* fresh_ctx(MoonshineSession& s, size_t mib = 16) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  ggml_init_params p{mib << 20, nullptr, true};
  s.compute_ctx = ggml_init(p);
  return s.compute_ctx;
}

inline bool alloc(MoonshineSession& s, const MoonshineModel& m, ggml_cgraph* g) {
  if (transcribe::moonshine::ensure_sched(s, m, "test: sched") != 0) return false;
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, g);
}

inline bool compute(MoonshineSession& s, ggml_cgraph* g) {
  return ggml_backend_sched_graph_compute(s.sched, g) == GGML_STATUS_SUCCESS;
}

using testkit::family::upload;

inline std::vector<float> download(const ggml_tensor* t) { return testkit::family::read_f32_or_f16(t); }

inline std::vector<int32_t> download_i32(const ggml_tensor* t) {
  std::vector<int32_t> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(int32_t));
  return v;
}

using testkit::family::max_diff;

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  return testkit::family::tone(n_samples, freq, {0.3f, 0.1f, 0.31f});
}

}  // namespace moonshine_test
