// Shared pieces of the Canary tests: loading a fixture file through the
// load hook, a session on it, and a scripted model behind the C interface
// with the trace attached.
#pragma once

#include "arch/canary/canary.hpp"
#include "kit/canary_scripted/canary_scripted.hpp"
#include "kit/engine/canary_gguf.hpp"
#include "kit/engine/family_test.hpp"

#include <string>
#include <vector>

namespace canary_test {

using transcribe::canary::CanaryModel;
using transcribe::canary::CanarySession;
using transcribe::canary::CanaryTrace;
using transcribe::canary::DecodeStrategy;

using testkit::family::ModelPtr;

// The processor alone, once per process.
inline void init_backends() { testkit::family::init_cpu_backends(); }

inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out) {
  init_backends();
  return testkit::family::load_through(transcribe::canary::load, b, dir, out);
}

inline CanaryModel* as_canary(const ModelPtr& m) { return dynamic_cast<CanaryModel*>(m.get()); }

inline std::vector<float> tone(int n, float freq = 0.03f) { return testkit::family::tone(n, freq); }

// A model file loaded and a session opened through the C interface.
class Loaded : public testkit::family::ScriptedModel {
 public:
  explicit Loaded(const testkit::GgufBuilder& b, int32_t n_ctx = 0, int32_t backend = TRANSCRIBE_BACKEND_CPU)
      : ScriptedModel(b, {.backend_request = backend, .n_ctx = n_ctx, .file = "canary.gguf"}) {
    if (canary() != nullptr) canary()->trace = &trace;
  }
  ~Loaded() { close(); }
  CanarySession* canary() const { return dynamic_cast<CanarySession*>(session); }
  const CanaryModel* canary_model() const { return dynamic_cast<const CanaryModel*>(model); }

  transcribe_status run(const std::vector<float>& pcm, const transcribe_run_params& rp) {
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
  }
  transcribe_status run(const std::vector<float>& pcm) { return run(pcm, params()); }
  std::string text() const { return transcribe_result_text(session); }

  static transcribe_run_params params(const char* language = nullptr, const char* prefix = nullptr) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = language;
    rp.prefix = prefix;
    return rp;
  }

  CanaryTrace trace;
};

}  // namespace canary_test
