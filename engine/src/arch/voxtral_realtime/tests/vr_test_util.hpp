// Shared pieces of the realtime Voxtral tests: loading a fixture through
// the load hook, a session on it, and a scripted model loaded through the C
// interface.
#pragma once

#include "arch/voxtral_realtime/voxtral_realtime.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/voxtral_realtime_gguf.hpp"
#include "model_loading.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace vr_test {

namespace vr = transcribe::voxtral_realtime;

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

inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const char* name = "m.gguf") {
  const std::string path = b.write(dir.file(name)).string();
  transcribe::LoadContext ctx;
  if (auto st = transcribe::open_model_gguf(ctx, path.c_str())) return st;
  transcribe_load_params cpu{};
  cpu.struct_size = sizeof cpu;
  cpu.backend_request = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  const transcribe_status st = vr::load(&ctx, &cpu, &m);
  out.reset(m);
  return st;
}

inline vr::Model* as_vr(const ModelPtr& m) { return dynamic_cast<vr::Model*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t kv_type = 0) {
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = 2;
  sp.kv_type = kv_type;
  transcribe_session* s = nullptr;
  EXPECT_EQ(vr::init_context(model, &sp, &s), 0);
  return SessionPtr(s);
}

inline vr::Session* as_vr(const SessionPtr& s) { return dynamic_cast<vr::Session*>(s.get()); }

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  std::vector<float> pcm(static_cast<size_t>(n_samples));
  for (int i = 0; i < n_samples; ++i)
    pcm[static_cast<size_t>(i)] = 0.3f * std::sin(freq * static_cast<float>(i)) + 0.05f * std::sin(0.7f * i);
  return pcm;
}

inline std::vector<float> read(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

inline testkit::GgufBuilder scripted(testkit::VrScript script, int positions = 4096) {
  testkit::VoxtralRealtimeFixture f;
  f.script = script;
  f.positions = positions;
  return testkit::voxtral_realtime_gguf(f);
}

// A model loaded through the C interface with a session on it.
class CModel {
 public:
  explicit CModel(const testkit::GgufBuilder& builder, int32_t backend_request = TRANSCRIBE_BACKEND_CPU) {
    const std::string path = builder.write(dir_.file("scripted.gguf")).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = backend_request;
    load_status = transcribe_model_load_file(path.c_str(), &lp, &model);
    if (load_status != 0) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    session_status = transcribe_session_init(model, &sp, &session);
  }
  explicit CModel(testkit::VrScript script, int positions = 4096) : CModel(scripted(script, positions)) {}
  ~CModel() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  CModel(const CModel&) = delete;
  CModel& operator=(const CModel&) = delete;

  bool ok() const { return load_status == 0 && session_status == 0 && session != nullptr; }
  vr::Session* vr() const { return dynamic_cast<vr::Session*>(session); }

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
  std::string raw_text;
  std::vector<std::string> segments;
  std::vector<std::pair<int64_t, int64_t>> times;
};

inline Result run(CModel& m, const std::vector<float>& pcm, const transcribe_run_params* params = nullptr) {
  Result r;
  r.status = transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), params);
  r.text = transcribe_result_text(m.session);
  r.raw_text = transcribe_result_raw_text(m.session);
  for (int32_t i = 0; i < transcribe_result_n_segments(m.session); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    EXPECT_EQ(transcribe_result_segment(m.session, i, &seg), 0);
    r.segments.push_back(seg.text);
    r.times.emplace_back(seg.t0_ms, seg.t1_ms);
  }
  return r;
}

inline transcribe_run_params drafts(int32_t k) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.spec_k_drafts = k;
  return p;
}

}  // namespace vr_test
