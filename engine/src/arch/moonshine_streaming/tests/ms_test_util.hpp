// Shared pieces of the streaming Moonshine tests: loading a fixture file
// through the load hook or the C interface, a session with the test seam,
// reading results back, and computing one graph on the model's backends.
#pragma once

#include "arch/moonshine_streaming/moonshine_streaming.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/moonshine_streaming_gguf.hpp"
#include "model_loading.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace ms_test {

namespace mss = transcribe::moonshine_streaming;
using mss::MoonshineStreamingModel;
using mss::MoonshineStreamingSession;

struct ModelFree {
  void operator()(transcribe_model* m) const { delete m; }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;

// The processor only, once per process: no other backend module is loaded
// (the Vulkan driver keeps allocations for the life of the process).
inline void init_cpu_backends() {
  static const bool done = [] {
    transcribe_init_backends_params init;
    transcribe_init_backends_params_init(&init);
    init.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    return transcribe_init_backends_ex(&init) == 0;
  }();
  ASSERT_TRUE(done);
}

// Writes the builder and loads it through the family's load hook.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out) {
  init_cpu_backends();
  const std::string path = b.write(dir.file("m.gguf")).string();
  transcribe::LoadContext ctx;
  if (auto st = transcribe::open_model_gguf(ctx, path.c_str())) return st;
  transcribe_load_params p{};
  p.struct_size = sizeof p;
  p.backend_request = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  const transcribe_status st = mss::load(&ctx, &p, &m);
  out.reset(m);
  return st;
}

// A model loaded through the C interface and a session on it with the seam.
class Loaded {
 public:
  explicit Loaded(const testkit::GgufBuilder& builder, int32_t backend_request = TRANSCRIBE_BACKEND_CPU,
                  int32_t kv_type = 0) {
    const std::string path = builder.write(dir_.file("ms.gguf")).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = backend_request;
    load_status = transcribe_model_load_file(path.c_str(), &lp, &model);
    if (load_status != 0) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.kv_type = kv_type;
    session_status = transcribe_session_init(model, &sp, &session);
    if (session != nullptr) ms()->trace = &trace;
  }
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  bool ok() const { return load_status == 0 && session_status == 0 && session != nullptr; }
  MoonshineStreamingSession* ms() const { return dynamic_cast<MoonshineStreamingSession*>(session); }
  const MoonshineStreamingModel* msm() const { return dynamic_cast<const MoonshineStreamingModel*>(model); }

  transcribe_status load_status = -1;
  transcribe_status session_status = -1;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  transcribe::moonshine::MoonshineTrace trace;

 private:
  testkit::TempFolder dir_;
};

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  std::vector<float> pcm(static_cast<size_t>(n_samples));
  for (int i = 0; i < n_samples; ++i)
    pcm[static_cast<size_t>(i)] = 0.3f * std::sin(freq * static_cast<float>(i)) + 0.1f * std::sin(0.31f * i);
  return pcm;
}

struct Result {
  transcribe_status status = -1;
  std::string text;
  int32_t n_segments = 0;
  int32_t n_tokens = 0;
};

inline Result read_result(transcribe_session* s, transcribe_status status) {
  Result r;
  r.status = status;
  r.text = transcribe_result_text(s);
  r.n_segments = transcribe_result_n_segments(s);
  r.n_tokens = transcribe_result_n_tokens(s);
  return r;
}

inline Result run(Loaded& m, const std::vector<float>& pcm) {
  const transcribe_status st = transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
  return read_result(m.session, st);
}

inline transcribe_status run_batch(Loaded& m, const std::vector<const float*>& pcm,
                                   const std::vector<int32_t>& counts) {
  m.session->batch_results.clear();
  return mss::run_batch(m.session, pcm.data(), counts.data(), static_cast<int32_t>(pcm.size()), nullptr);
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

inline std::vector<float> flatten(const std::vector<std::vector<double>>& rows) {
  std::vector<float> out;
  for (const auto& r : rows)
    for (double v : r) out.push_back(static_cast<float>(v));
  return out;
}

}  // namespace ms_test
