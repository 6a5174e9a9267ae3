// Shared pieces of the realtime Voxtral tests: loading a fixture through
// the load hook, a session on it, and a scripted model loaded through the C
// interface.
#pragma once

#include "arch/voxtral_realtime/voxtral_realtime.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/voxtral_realtime_gguf.hpp"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vr_test {

namespace vr = transcribe::voxtral_realtime;

using testkit::family::init_cpu_backends;
using testkit::family::ModelPtr;
using testkit::family::SessionPtr;

// Gives tests two routes to a fixture model. load_file and open_session call the family's own
// hooks, vr::load and vr::init_context, and as_vr then reaches the family's records behind the
// returned pointers. CModel goes through the C interface instead, and run drives its session and
// gathers the outcome in a Result that tests can compare.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const char* name = "m.gguf") {
  return testkit::family::load_through(vr::load, b, dir, out, name);
}

// Ownership stays with the ModelPtr. The result is null when the pointer is empty or holds a model
// of another type.
inline vr::Model* as_vr(const ModelPtr& m) { return dynamic_cast<vr::Model*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t kv_type = 0) {
  return testkit::family::open_session_through(vr::init_context, model, 2, kv_type);
}

inline vr::Session* as_vr(const SessionPtr& s) { return dynamic_cast<vr::Session*>(s.get()); }

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  return testkit::family::tone(n_samples, freq, {0.3f, 0.05f, 0.7f});
}

inline std::vector<float> read(const ggml_tensor* t) { return testkit::family::read_floats(t); }

// Sets only the script and the position count. A test that needs other sizes or tensor types fills
// a VoxtralRealtimeFixture itself and gives the builder to CModel.
inline testkit::GgufBuilder scripted(testkit::VrScript script, int positions = 4096) {
  testkit::VoxtralRealtimeFixture f;
  f.script = script;
  f.positions = positions;
  return testkit::voxtral_realtime_gguf(f);
}

// A model loaded through the C interface with a session on it.
class CModel : public testkit::family::ScriptedModel {
 public:
  explicit CModel(const testkit::GgufBuilder& builder, int32_t backend_request = TRANSCRIBE_BACKEND_CPU)
      : ScriptedModel(builder, backend_request) {}
  // Delegates without a backend request, so a scripted CModel always asks for the processor; use
  // the builder constructor to ask for another device.
  explicit CModel(testkit::VrScript script, int positions = 4096) : CModel(scripted(script, positions)) {}

  vr::Session* vr() const { return dynamic_cast<vr::Session*>(session); }
};

// The status starts at -1, so a Result that was never filled cannot pass for a successful run,
// which is 0.
struct Result {
  transcribe_status status = -1;
  std::string text;
  std::string raw_text;
  std::vector<std::string> segments;
  std::vector<std::pair<int64_t, int64_t>> times;
};

// The texts and segments are read whatever the status, so a test can also check what a failed run
// leaves behind. Everything is copied into the Result, which therefore stays valid when the
// session runs again.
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
    // Pushed together with the text, so times[i] is the start and end in milliseconds of
    // segments[i].
    r.times.emplace_back(seg.t0_ms, seg.t1_ms);
  }
  return r;
}

// The init call must come first: it fills the other fields with their defaults, and k then
// replaces only the draft count.
inline transcribe_run_params drafts(int32_t k) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.spec_k_drafts = k;
  return p;
}

}  // namespace vr_test
