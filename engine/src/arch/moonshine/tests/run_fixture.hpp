// A scripted Moonshine model loaded through the C interface, a session on
// it with the test seam attached, and the result of a run read back
// through the getters.
#pragma once

#include "arch/moonshine/moonshine.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/moonshine_scripted/moonshine_scripted.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace moonshine_run_test {

using transcribe::moonshine::MoonshineSession;

struct Result {
  transcribe_status status = -1;
  std::string text;
  std::string raw_text;
  int32_t kind = -1;
  std::vector<std::string> segments;
  transcribe_timings timings{};
};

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

class ScriptedModel {
 public:
  ScriptedModel(const testkit::GgufBuilder& builder, int32_t backend_request = TRANSCRIBE_BACKEND_CPU,
                int32_t kv_type = 0) {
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
    session_status = transcribe_session_init(model, &sp, &session);
    if (session != nullptr) moonshine()->trace = &trace;
  }
  explicit ScriptedModel(testkit::MoonshineScript script) : ScriptedModel(testkit::moonshine_scripted_gguf(script)) {}
  ~ScriptedModel() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  bool ok() const { return load_status == 0 && session_status == 0 && session != nullptr; }
  MoonshineSession* moonshine() const { return dynamic_cast<MoonshineSession*>(session); }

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
    pcm[static_cast<size_t>(i)] = 0.3f * std::sin(freq * static_cast<float>(i)) + 0.05f * std::sin(0.7f * i);
  return pcm;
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
  m.session->batch_results.clear();
  return transcribe::moonshine::run_batch(m.session, pcm.data(), counts.data(), static_cast<int32_t>(pcm.size()),
                                          nullptr);
}

}  // namespace moonshine_run_test
