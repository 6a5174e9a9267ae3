// Shared pieces of the Moonshine tests: loading a fixture file through the
// load hook, a session on it, and computing one graph on the model's
// backends.
#pragma once

#include "arch/moonshine/moonshine.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/moonshine_gguf.hpp"
#include "model_loading.hpp"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace moonshine_test {

using transcribe::moonshine::MoonshineModel;
using transcribe::moonshine::MoonshineSession;

struct ModelFree {
  void operator()(transcribe_model* m) const { delete m; }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
struct SessionFree {
  void operator()(transcribe_session* s) const { delete s; }
};
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

inline transcribe_load_params cpu_params() {
  transcribe_load_params p{};
  p.struct_size = sizeof p;
  p.backend_request = TRANSCRIBE_BACKEND_CPU;
  return p;
}

// Writes the builder and loads it through moonshine::load.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const transcribe_load_params* params = nullptr, const char* name = "m.gguf") {
  const std::string path = b.write(dir.file(name)).string();
  transcribe::LoadContext ctx;
  if (auto st = transcribe::open_model_gguf(ctx, path.c_str())) return st;
  transcribe_load_params cpu = cpu_params();
  transcribe_model* m = nullptr;
  const transcribe_status st = transcribe::moonshine::load(&ctx, params != nullptr ? params : &cpu, &m);
  out.reset(m);
  return st;
}

inline MoonshineModel* as_moonshine(const ModelPtr& m) { return dynamic_cast<MoonshineModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t kv_type = 0) {
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = 2;
  sp.kv_type = kv_type;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe::moonshine::init_context(model, &sp, &s), 0);
  return SessionPtr(s);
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

template <typename T>
void upload(ggml_tensor* t, const std::vector<T>& v) {
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(T));
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

inline std::vector<float> download(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  } else {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    for (size_t i = 0; i < h.size(); ++i) v[i] = ggml_fp16_to_fp32(h[i]);
  }
  return v;
}

inline std::vector<int32_t> download_i32(const ggml_tensor* t) {
  std::vector<int32_t> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(int32_t));
  return v;
}

// Largest absolute difference of frame-major values against reference rows.
inline double max_diff(const std::vector<float>& got, const std::vector<std::vector<double>>& ref) {
  double m = 0.0;
  size_t k = 0;
  for (const auto& row : ref)
    for (double r : row) {
      if (k >= got.size()) return std::numeric_limits<double>::infinity();
      const double d = std::fabs(static_cast<double>(got[k++]) - r);
      m = std::isnan(d) ? std::numeric_limits<double>::infinity() : std::max(m, d);
    }
  return k == got.size() ? m : std::numeric_limits<double>::infinity();
}

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  std::vector<float> pcm(static_cast<size_t>(n_samples));
  for (int i = 0; i < n_samples; ++i)
    pcm[static_cast<size_t>(i)] = 0.3f * std::sin(freq * static_cast<float>(i)) + 0.1f * std::sin(0.31f * i);
  return pcm;
}

}  // namespace moonshine_test
