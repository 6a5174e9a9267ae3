// Shared pieces of the Voxtral tests: loading a fixture through the load
// hook, sessions, graph computation on the model's backends, and scripted
// models run through the C interface.
#pragma once

#include "arch/voxtral/voxtral.hpp"
#include "kit/chat_scripted/voxtral_scripted.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/voxtral_gguf.hpp"
#include "model_loading.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace voxtral_test {

using transcribe::voxtral::VoxtralModel;
using transcribe::voxtral::VoxtralSession;

struct ModelFree {
  void operator()(transcribe_model* m) const { delete m; }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
struct SessionFree {
  void operator()(transcribe_session* s) const { delete s; }
};
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

inline void init_cpu_backends() {
  static const bool done = [] {
    transcribe_init_backends_params init;
    transcribe_init_backends_params_init(&init);
    init.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    return transcribe_init_backends_ex(&init) == 0;
  }();
  ASSERT_TRUE(done);
}

// Writes the builder and loads it through voxtral::load.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const char* name = "m.gguf") {
  const std::string path = b.write(dir.file(name)).string();
  transcribe::LoadContext ctx;
  if (auto st = transcribe::open_model_gguf(ctx, path.c_str())) return st;
  transcribe_load_params cpu{};
  cpu.struct_size = sizeof cpu;
  cpu.backend_request = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  const transcribe_status st = transcribe::voxtral::load(&ctx, &cpu, &m);
  out.reset(m);
  return st;
}

inline VoxtralModel* as_voxtral(const ModelPtr& m) { return dynamic_cast<VoxtralModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t n_ctx = 0) {
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = 2;
  sp.n_ctx = n_ctx;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe::voxtral::init_context(model, &sp, &s), 0);
  return SessionPtr(s);
}

inline VoxtralSession* as_voxtral(const SessionPtr& s) { return dynamic_cast<VoxtralSession*>(s.get()); }

inline ggml_context* fresh_ctx(VoxtralSession& s, int mib = 64) {
  EXPECT_EQ(transcribe::new_compute_ctx_mb(s, mib), 0);
  return s.compute_ctx;
}

inline bool alloc(VoxtralSession& s, const VoxtralModel& m, ggml_cgraph* g) {
  if (transcribe::voxtral::ensure_sched(s, m) != 0) return false;
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, g);
}

inline bool compute(VoxtralSession& s, ggml_cgraph* g) {
  return ggml_backend_sched_graph_compute(s.sched, g) == GGML_STATUS_SUCCESS;
}

inline std::vector<float> read(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  std::vector<float> pcm(static_cast<size_t>(n_samples));
  for (int i = 0; i < n_samples; ++i)
    pcm[static_cast<size_t>(i)] = 0.3f * std::sin(freq * static_cast<float>(i)) + 0.05f * std::sin(0.7f * i);
  return pcm;
}

// Largest |a - b| over the largest |b|.
inline double relative_error(const std::vector<float>& a, const std::vector<float>& b) {
  double diff = 0.0;
  double scale = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    diff = std::max(diff, static_cast<double>(std::fabs(a[i] - b[i])));
    scale = std::max(scale, static_cast<double>(std::fabs(b[i])));
  }
  return scale > 0.0 ? diff / scale : diff;
}

class ScriptedModel {
 public:
  explicit ScriptedModel(const testkit::GgufBuilder& builder, int32_t n_ctx = 0,
                         int32_t backend_request = TRANSCRIBE_BACKEND_CPU) {
    const std::string path = builder.write(dir_.file("scripted.gguf")).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = backend_request;
    load_status = transcribe_model_load_file(path.c_str(), &lp, &model);
    if (load_status != 0) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    session_status = transcribe_session_init(model, &sp, &session);
  }
  explicit ScriptedModel(testkit::VoxtralScript script, const testkit::VoxtralFixture& f = {}, int32_t n_ctx = 0)
      : ScriptedModel(testkit::voxtral_scripted_gguf(script, f), n_ctx) {}
  ~ScriptedModel() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  bool ok() const { return load_status == 0 && session_status == 0 && session != nullptr; }
  VoxtralSession* voxtral() const { return dynamic_cast<VoxtralSession*>(session); }

  transcribe_status load_status = -1;
  transcribe_status session_status = -1;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;

 private:
  testkit::TempFolder dir_;
};

struct Result {
  transcribe_status status = -1;
  std::string text;
  std::vector<std::string> segments;
  std::vector<std::pair<int64_t, int64_t>> times;
};

inline Result read_result(transcribe_session* session, transcribe_status status) {
  Result r;
  r.status = status;
  r.text = transcribe_result_text(session);
  for (int32_t i = 0; i < transcribe_result_n_segments(session); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    EXPECT_EQ(transcribe_result_segment(session, i, &seg), 0);
    r.segments.push_back(seg.text);
    r.times.emplace_back(seg.t0_ms, seg.t1_ms);
  }
  return r;
}

inline Result run(ScriptedModel& m, const std::vector<float>& pcm, const transcribe_run_params* params = nullptr) {
  const transcribe_status st = transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), params);
  return read_result(m.session, st);
}

inline transcribe_run_params run_params(int32_t task = TRANSCRIBE_TASK_TRANSCRIBE, const char* language = nullptr,
                                        const char* target = nullptr, const char* prompt = nullptr) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.task = task;
  p.language = language;
  p.target_language = target;
  p.prompt = prompt;
  return p;
}

inline transcribe_status run_batch(ScriptedModel& m, const std::vector<const float*>& pcm,
                                   const std::vector<int32_t>& counts, const transcribe_run_params* params = nullptr) {
  m.session->batch_results.clear();
  return transcribe::voxtral::run_batch(m.session, pcm.data(), counts.data(), static_cast<int32_t>(pcm.size()),
                                        params);
}

}  // namespace voxtral_test
