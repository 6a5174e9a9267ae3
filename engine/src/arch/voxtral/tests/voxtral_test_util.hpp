// Shared pieces of the Voxtral tests: loading a fixture through the load
// hook, sessions, graph computation on the model's backends, and scripted
// models run through the C interface.
#pragma once

#include "arch/voxtral/voxtral.hpp"
#include "kit/chat_scripted/voxtral_scripted.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/voxtral_gguf.hpp"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxtral_test {

using transcribe::voxtral::VoxtralModel;
using transcribe::voxtral::VoxtralSession;

using testkit::family::init_cpu_backends;
using testkit::family::ModelPtr;
using testkit::family::SessionPtr;

// Writes the builder and loads it through voxtral::load.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const char* name = "m.gguf") {
  return testkit::family::load_through(transcribe::voxtral::load, b, dir, out, name);
}

// The cast yields null for an empty pointer or a model of another family, so tests can assert on
// the result.
inline VoxtralModel* as_voxtral(const ModelPtr& m) { return dynamic_cast<VoxtralModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t n_ctx = 0) {
  return testkit::family::open_session_through(transcribe::voxtral::init_context, model, 2, 0, n_ctx);
}

inline VoxtralSession* as_voxtral(const SessionPtr& s) { return dynamic_cast<VoxtralSession*>(s.get()); }

// Replaces the session's compute context and returns it; the session stays the owner. The size is
// given in MiB and shifted to bytes, so 64 becomes 67108864. EXPECT is used because ASSERT cannot
// return from a function with a value.
inline ggml_context* fresh_ctx(VoxtralSession& s, int mib = 64) {
  EXPECT_EQ(transcribe::new_compute_ctx(s, transcribe::fixed_graph_budget(16384, size_t(mib) << 20)), 0);
  return s.compute_ctx;
}

// Call this before writing any input, since graph tensors have no memory until they are allocated.
// The scheduler must exist first, and the reset drops the previous graph's allocation before the
// new one is placed.
inline bool alloc(VoxtralSession& s, const VoxtralModel& m, ggml_cgraph* g) {
  if (transcribe::voxtral::ensure_sched(s, m) != 0) return false;
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, g);
}

// Needs a successful alloc of the same graph and its inputs written.
inline bool compute(VoxtralSession& s, ggml_cgraph* g) {
  return ggml_backend_sched_graph_compute(s.sched, g) == GGML_STATUS_SUCCESS;
}

inline std::vector<float> read(const ggml_tensor* t) { return testkit::family::read_floats(t); }

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  return testkit::family::tone(n_samples, freq, {0.3f, 0.05f, 0.7f});
}

using testkit::family::relative_error;

class ScriptedModel : public testkit::family::ScriptedModel {
 public:
  // The context size comes before the backend here, whereas the base class takes the backend first
  // and the context size last.
  explicit ScriptedModel(const testkit::GgufBuilder& builder, int32_t n_ctx = 0,
                         int32_t backend_request = TRANSCRIBE_BACKEND_CPU)
      : testkit::family::ScriptedModel(builder, backend_request, 0, n_ctx) {}
  explicit ScriptedModel(testkit::VoxtralScript script, const testkit::VoxtralFixture& f = {}, int32_t n_ctx = 0)
      : ScriptedModel(testkit::voxtral_scripted_gguf(script, f), n_ctx) {}

  // Null when the session is missing or of another family, so check ok() before using it.
  VoxtralSession* voxtral() const { return dynamic_cast<VoxtralSession*>(session); }
};

struct Result {
  // Starts at a nonzero value so that a result that was never filled cannot pass for success,
  // which is 0.
  transcribe_status status = -1;
  std::string text;
  std::vector<std::string> segments;
  std::vector<std::pair<int64_t, int64_t>> times;
};

// Copies the texts into owned strings, so a Result stays valid when the session runs again. The
// texts are read whatever the status is; callers check the status themselves.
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

// The run finishes before the results are read, and its status is carried along instead of being
// asserted, so tests can also expect failures.
inline Result run(ScriptedModel& m, const std::vector<float>& pcm, const transcribe_run_params* params = nullptr) {
  const transcribe_status st = transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), params);
  return read_result(m.session, st);
}

// The strings are stored as plain pointers and must outlive the returned parameters.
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
  // Results of an earlier batch are removed first, so they cannot satisfy a check on this one. The
  // hook is called directly and receives only the length of pcm, so counts needs an entry for each
  // clip.
  m.session->batch_results.clear();
  return transcribe::voxtral::run_batch(m.session, pcm.data(), counts.data(), static_cast<int32_t>(pcm.size()),
                                        params);
}

}  // namespace voxtral_test
