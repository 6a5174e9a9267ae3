// Shared pieces of the MOSS tests: loading a fixture through the load
// hook, a session on it, graph computation on the model's backends, and a
// scripted model loaded through the C interface.
#pragma once

#include "arch/moss/moss.hpp"
#include "kit/chat_scripted/chat_scripted.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/moss_gguf.hpp"
#include "model_loading.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace moss_test {

using transcribe::moss::MossModel;
using transcribe::moss::MossSession;

struct ModelFree {
  void operator()(transcribe_model* m) const { delete m; }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
struct SessionFree {
  void operator()(transcribe_session* s) const { delete s; }
};
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

// The processor only, once per process.
inline void init_cpu_backends() {
  static const bool done = [] {
    transcribe_init_backends_params init;
    transcribe_init_backends_params_init(&init);
    init.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    return transcribe_init_backends_ex(&init) == 0;
  }();
  ASSERT_TRUE(done);
}

inline transcribe_load_params cpu_params() {
  transcribe_load_params p{};
  p.struct_size = sizeof p;
  p.backend_request = TRANSCRIBE_BACKEND_CPU;
  return p;
}

// Writes the builder and loads it through moss::load.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const char* name = "m.gguf") {
  const std::string path = b.write(dir.file(name)).string();
  transcribe::LoadContext ctx;
  if (auto st = transcribe::open_model_gguf(ctx, path.c_str())) return st;
  transcribe_load_params cpu = cpu_params();
  transcribe_model* m = nullptr;
  const transcribe_status st = transcribe::moss::load(&ctx, &cpu, &m);
  out.reset(m);
  return st;
}

inline MossModel* as_moss(const ModelPtr& m) { return dynamic_cast<MossModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t kv_type = 0, int32_t n_ctx = 0) {
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = 2;
  sp.kv_type = kv_type;
  sp.n_ctx = n_ctx;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe::moss::init_context(model, &sp, &s), 0);
  return SessionPtr(s);
}

inline MossSession* as_moss(const SessionPtr& s) { return dynamic_cast<MossSession*>(s.get()); }

// A fresh metadata-only context of the session for one graph.
inline ggml_context* fresh_ctx(MossSession& s, int mib = 16) {
  EXPECT_EQ(transcribe::new_compute_ctx_mb(s, mib), 0);
  return s.compute_ctx;
}

inline bool alloc(MossSession& s, const MossModel& m, ggml_cgraph* g) {
  if (transcribe::moss::ensure_scheduler(s, m) != 0) return false;
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, g);
}

inline bool compute(MossSession& s, ggml_cgraph* g) {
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
inline double relative_error(const std::vector<float>& a, const std::vector<double>& b) {
  double diff = 0.0;
  double scale = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    diff = std::max(diff, std::fabs(a[i] - b[i]));
    scale = std::max(scale, std::fabs(b[i]));
  }
  return scale > 0.0 ? diff / scale : diff;
}

// A scripted model loaded through the C interface with a session on it.
class ScriptedModel {
 public:
  explicit ScriptedModel(const testkit::GgufBuilder& builder, int32_t backend_request = TRANSCRIBE_BACKEND_CPU,
                         int32_t kv_type = 0, int32_t n_ctx = 0) {
    const std::string path = builder.write(dir_.file("scripted.gguf")).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = backend_request;
    load_status = transcribe_model_load_file(path.c_str(), &lp, &model);
    if (load_status != 0) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.kv_type = kv_type;
    sp.n_ctx = n_ctx;
    session_status = transcribe_session_init(model, &sp, &session);
  }
  explicit ScriptedModel(testkit::MossScript script, const testkit::MossFixture& f = {})
      : ScriptedModel(testkit::moss_scripted_gguf(script, f)) {}
  ~ScriptedModel() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  bool ok() const { return load_status == 0 && session_status == 0 && session != nullptr; }
  MossSession* moss() const { return dynamic_cast<MossSession*>(session); }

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
  std::string language;
  int32_t kind = -1;
  std::vector<std::string> segments;
  std::vector<std::pair<int64_t, int64_t>> times;
  std::vector<int32_t> speakers;                      // of the segments
  std::vector<std::tuple<int64_t, int64_t, int32_t>> speaker_segments;
};

inline Result read_result(transcribe_session* session, transcribe_status status) {
  Result r;
  r.status = status;
  r.text = transcribe_result_text(session);
  r.raw_text = transcribe_result_raw_text(session);
  const char* lang = transcribe_result_language(session);
  r.language = lang != nullptr ? lang : "";
  r.kind = transcribe_result_timestamp_kind(session);
  for (int32_t i = 0; i < transcribe_result_n_segments(session); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    EXPECT_EQ(transcribe_result_segment(session, i, &seg), 0);
    r.segments.push_back(seg.text);
    r.times.emplace_back(seg.t0_ms, seg.t1_ms);
    r.speakers.push_back(seg.speaker_id);
  }
  for (const transcribe::ResultSpeakerSegment& sp : session->speaker_segments)
    r.speaker_segments.emplace_back(sp.t0_ms, sp.t1_ms, sp.speaker_id);
  return r;
}

inline Result run(ScriptedModel& m, const std::vector<float>& pcm, const transcribe_run_params* params = nullptr) {
  const transcribe_status st = transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), params);
  return read_result(m.session, st);
}

// Diarize ON (2) or the default, timestamps on or off.
inline transcribe_run_params run_params(bool diarize = true, int32_t timestamps = 1) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  if (diarize) p.diarize = 2;
  p.timestamps = timestamps;
  return p;
}

// The batch hook through the internal header, as the batch drivers call it.
inline transcribe_status run_batch(ScriptedModel& m, const std::vector<const float*>& pcm,
                                   const std::vector<int32_t>& counts, const transcribe_run_params* params = nullptr) {
  m.session->batch_results.clear();
  return transcribe::moss::run_batch(m.session, pcm.data(), counts.data(), static_cast<int32_t>(pcm.size()),
                                          params);
}

}  // namespace moss_test
