// Shared pieces of the streaming Moonshine tests: loading a fixture file
// through the load hook or the C interface, a session with the test seam,
// reading results back, and computing one graph on the model's backends.
#pragma once

#include "arch/moonshine_streaming/moonshine_streaming.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/moonshine_streaming_gguf.hpp"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ms_test {

namespace mss = transcribe::moonshine_streaming;
using mss::MoonshineStreamingModel;
using mss::MoonshineStreamingSession;

using testkit::family::init_cpu_backends;
using testkit::family::ModelPtr;

// Writes the builder and loads it through the family's load hook.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out) {
  init_cpu_backends();
  return testkit::family::load_through(mss::load, b, dir, out);
}

// A model loaded through the C interface and a session on it with the seam.
class Loaded : public testkit::family::ScriptedModel {
 public:
  explicit Loaded(const testkit::GgufBuilder& builder, int32_t backend_request = TRANSCRIBE_BACKEND_CPU,
                  int32_t kv_type = 0)
      : ScriptedModel(builder, {.backend_request = backend_request, .kv_type = kv_type, .file = "ms.gguf"}) {
    if (session != nullptr) ms()->trace = &trace;
  }
  ~Loaded() { close(); }

  MoonshineStreamingSession* ms() const { return dynamic_cast<MoonshineStreamingSession*>(session); }
  const MoonshineStreamingModel* msm() const { return dynamic_cast<const MoonshineStreamingModel*>(model); }

  transcribe::moonshine::MoonshineTrace trace;
};

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  return testkit::family::tone(n_samples, freq, {0.3f, 0.1f, 0.31f});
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

using testkit::family::flatten;
using testkit::family::max_diff;

inline std::vector<float> download(const ggml_tensor* t) { return testkit::family::read_f32_or_f16(t); }

}  // namespace ms_test
