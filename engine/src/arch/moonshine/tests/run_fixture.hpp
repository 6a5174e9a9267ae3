// A scripted Moonshine model loaded through the C interface, a session on
// it with the test seam attached, and the result of a run read back
// through the getters.
#pragma once

#include "arch/moonshine/moonshine.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/moonshine_scripted/moonshine_scripted.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moonshine_run_test {

using transcribe::moonshine::MoonshineSession;

// Loads a scripted model, runs audio on its session and copies the outcome into a Result, which
// stays usable after the session's next run. Single runs go through the public transcribe_run and
// are read back through the getters, whatever the status was. Batches go through the internal
// hook, and their results stay in the session's batch_results. The trace is attached at
// construction; a test sets its switches before a run and reads the choices taken after it.
struct Result {
  transcribe_status status = -1;
  std::string text;
  std::string raw_text;
  int32_t kind = -1;
  std::vector<std::string> segments;
  transcribe_timings timings{};
};

using testkit::family::init_cpu_backends;

class ScriptedModel : public testkit::family::ScriptedModel {
 public:
  ScriptedModel(const testkit::GgufBuilder& builder, int32_t backend_request = TRANSCRIBE_BACKEND_CPU,
                int32_t kv_type = 0)
      : testkit::family::ScriptedModel(builder, backend_request, kv_type) {
    // After a failed load there is no session to attach to, and the test finds out through ok().
    // The session keeps a pointer into this object, so the trace must live as long as the session.
    if (session != nullptr) moonshine()->trace = &trace;
  }
  explicit ScriptedModel(testkit::MoonshineScript script) : ScriptedModel(testkit::moonshine_scripted_gguf(script)) {}
  // Closing here, and not in the base destructor, ends the session while trace still exists:
  // members are destroyed before the base destructor runs.
  ~ScriptedModel() { close(); }

  MoonshineSession* moonshine() const { return dynamic_cast<MoonshineSession*>(session); }

  transcribe::moonshine::MoonshineTrace trace;
};

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  return testkit::family::tone(n_samples, freq, {0.3f, 0.05f, 0.7f});
}

inline Result read_result(transcribe_session* session, transcribe_status status) {
  Result r;
  r.status = status;
  r.text = transcribe_result_text(session);
  r.raw_text = transcribe_result_raw_text(session);
  r.kind = transcribe_result_timestamp_kind(session);
  for (int32_t i = 0; i < transcribe_result_n_segments(session); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    EXPECT_EQ(transcribe_result_segment(session, i, &seg), 0);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 0);
    // The text is copied into a string, so it does not depend on memory the session may reuse.
    r.segments.push_back(seg.text);
  }
  transcribe_timings_init(&r.timings);
  EXPECT_EQ(transcribe_result_timings(session, &r.timings), 0);
  return r;
}

inline Result run(ScriptedModel& m, const std::vector<float>& pcm) {
  const transcribe_status st = transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
  return read_result(m.session, st);
}

// The batch hook through the internal header, as the batch drivers call it.
inline transcribe_status run_batch(ScriptedModel& m, const std::vector<const float*>& pcm,
                                   const std::vector<int32_t>& counts) {
  // Direct callers of the hook start from an empty list, so a size check after the call counts
  // this batch alone and no earlier one.
  m.session->batch_results.clear();
  return transcribe::moonshine::run_batch(m.session, pcm.data(), counts.data(), static_cast<int32_t>(pcm.size()),
                                          nullptr);
}

}  // namespace moonshine_run_test
