// A scripted Cohere model loaded through the C interface with the test
// seam attached.
#pragma once

#include "cohere_test_util.hpp"
#include "kit/cohere_scripted/cohere_scripted.hpp"

namespace cohere_test {

class Scripted : public testkit::family::ScriptedModel {
 public:
  // `cpu_only`: the engine's backends are set up for the processor alone
  // (once per process); otherwise the caller set them up.
  explicit Scripted(const testkit::GgufBuilder& b, int32_t n_ctx = 0, int32_t backend = TRANSCRIBE_BACKEND_CPU,
                    bool cpu_only = true)
      : ScriptedModel(b, {.backend_request = backend,
                          .n_ctx = n_ctx,
                          .before_load = cpu_only ? init_cpu_backends : nullptr}) {
    if (session != nullptr) cohere()->trace = &trace;
  }
  explicit Scripted(testkit::CohereScript s, int32_t n_ctx = 0) : Scripted(testkit::cohere_scripted_gguf(s), n_ctx) {}
  ~Scripted() { close(); }
  CohereSession* cohere() const { return dynamic_cast<CohereSession*>(session); }

  transcribe_status run(const std::vector<float>& pcm, const char* language = nullptr) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = language;
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
  }

  transcribe::cohere::CohereTrace trace;
};

inline std::string text(const Scripted& m) { return transcribe_result_text(m.session); }

}  // namespace cohere_test
