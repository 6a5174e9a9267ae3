// Shared pieces of the MOSS tests: loading a fixture through the load
// hook, a session on it, graph computation on the model's backends, and a
// scripted model loaded through the C interface.
#pragma once

#include "arch/moss/moss.hpp"
#include "kit/chat_scripted/chat_scripted.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/moss_gguf.hpp"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace moss_test {

using transcribe::moss::MossModel;
using transcribe::moss::MossSession;

using testkit::family::init_cpu_backends;
using testkit::family::ModelPtr;
using testkit::family::SessionPtr;

inline transcribe_load_params cpu_params() { return testkit::family::cpu_load_params(); }

// Hands the family's own load hook to the shared helper, so these tests reach the loader without
// going through the C interface. The status is returned unchecked; callers assert on it before
// they use out.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const char* name = "m.gguf") {
  return testkit::family::load_through(transcribe::moss::load, b, dir, out, name);
}

// Gives null for an empty pointer or a model of another family, so callers that dereference the
// result must have checked the load first.
inline MossModel* as_moss(const ModelPtr& m) { return dynamic_cast<MossModel*>(m.get()); }

// For kv_type, 1 makes the cache F32 and 2 makes it F16, as the session test checks; the zeros
// leave both choices to the hook.
inline SessionPtr open_session(transcribe_model* model, int32_t kv_type = 0, int32_t n_ctx = 0) {
  return testkit::family::open_session_through(transcribe::moss::init_context, model, 2, kv_type, n_ctx);
}

inline MossSession* as_moss(const SessionPtr& s) { return dynamic_cast<MossSession*>(s.get()); }

// A fresh metadata-only context of the session for one graph.
inline ggml_context* fresh_ctx(MossSession& s, int mib = 16) {
  // The shift turns MiB into bytes: 16 becomes 16777216. The cast comes first because 2048 << 20
  // would already overflow an int. The context returned below is the session's own, so callers
  // only borrow it.
  EXPECT_EQ(transcribe::new_compute_ctx(s, transcribe::fixed_graph_budget(0, static_cast<size_t>(mib) << 20)), 0);
  return s.compute_ctx;
}

// Has to come before compute, and before any input data is written, because the graph's tensors
// get their memory here.
inline bool alloc(MossSession& s, const MossModel& m, ggml_cgraph* g) {
  // Must succeed before s.sched is used on the next lines.
  if (transcribe::moss::ensure_scheduler(s, m) != 0) return false;
  // The scheduler keeps the assignments of the previous graph until it is reset, so a second graph
  // on the same session needs this step before its allocation.
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, g);
}

// Runs a graph that alloc has already placed. Any status other than success, an aborted run
// included, gives false.
inline bool compute(MossSession& s, ggml_cgraph* g) {
  return ggml_backend_sched_graph_compute(s.sched, g) == GGML_STATUS_SUCCESS;
}

inline std::vector<float> read(const ggml_tensor* t) { return testkit::family::read_floats(t); }

// The three constants are the same for every call, so two signals of equal length differ only
// through freq.
inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  return testkit::family::tone(n_samples, freq, {0.3f, 0.05f, 0.7f});
}

using testkit::family::relative_error;

// A scripted model loaded through the C interface with a session on it.
class ScriptedModel : public testkit::family::ScriptedModel {
 public:
  using testkit::family::ScriptedModel::ScriptedModel;
  // Builds the scripted file and delegates to an inherited constructor. The inherited ones stay
  // available to tests that also choose a backend and a context size, as the batch tests do.
  explicit ScriptedModel(testkit::MossScript script, const testkit::MossFixture& f = {})
      : ScriptedModel(testkit::moss_scripted_gguf(script, f)) {}

  MossSession* moss() const { return dynamic_cast<MossSession*>(session); }
};

// Owns copies of everything, so a result stays usable after the session's next run. The -1
// defaults mark a status or kind that was never filled in.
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

// Reads whatever the session holds, whatever the status was, so failed and truncated runs can be
// compared too.
inline Result read_result(transcribe_session* session, transcribe_status status) {
  Result r;
  r.status = status;
  r.text = transcribe_result_text(session);
  r.raw_text = transcribe_result_raw_text(session);
  // The language may be null, and building a std::string from null is undefined, hence the test on
  // the next line.
  const char* lang = transcribe_result_language(session);
  r.language = lang != nullptr ? lang : "";
  r.kind = transcribe_result_timestamp_kind(session);
  for (int32_t i = 0; i < transcribe_result_n_segments(session); ++i) {
    transcribe_segment seg;
    // Initialised anew on each pass, so no field from the previous segment can show up in this
    // one.
    transcribe_segment_init(&seg);
    EXPECT_EQ(transcribe_result_segment(session, i, &seg), 0);
    r.segments.push_back(seg.text);
    r.times.emplace_back(seg.t0_ms, seg.t1_ms);
    r.speakers.push_back(seg.speaker_id);
  }
  // Taken from the session object directly, not through the C interface like the values above.
  for (const transcribe::ResultSpeakerSegment& sp : session->speaker_segments)
    r.speaker_segments.emplace_back(sp.t0_ms, sp.t1_ms, sp.speaker_id);
  return r;
}

// Reads the result right after the run, while the session still holds it.
inline Result run(ScriptedModel& m, const std::vector<float>& pcm, const transcribe_run_params* params = nullptr) {
  const transcribe_status st = transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), params);
  return read_result(m.session, st);
}

// Diarize ON (2) or the default, timestamps on or off.
inline transcribe_run_params run_params(bool diarize = true, int32_t timestamps = 1) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  // With diarize false the field keeps the value that the init call gave it, which is the default
  // and not an explicit "off".
  if (diarize) p.diarize = 2;
  p.timestamps = timestamps;
  return p;
}

// The batch hook through the internal header, as the batch drivers call it.
inline transcribe_status run_batch(ScriptedModel& m, const std::vector<const float*>& pcm,
                                   const std::vector<int32_t>& counts, const transcribe_run_params* params = nullptr) {
  // Drops the results of an earlier call, so the size checks in the tests count this call's
  // utterances alone.
  m.session->batch_results.clear();
  return transcribe::moss::run_batch(m.session, pcm.data(), counts.data(), static_cast<int32_t>(pcm.size()),
                                          params);
}

}  // namespace moss_test
