// A scripted Cohere model loaded through the C interface with the test
// seam attached.
#pragma once

#include "cohere_test_util.hpp"
#include "kit/cohere_scripted/cohere_scripted.hpp"

namespace cohere_test {

class Scripted {
 public:
  // `cpu_only`: the engine's backends are set up for the processor alone
  // (once per process); otherwise the caller set them up.
  explicit Scripted(const testkit::GgufBuilder& b, int32_t n_ctx = 0, int32_t backend = TRANSCRIBE_BACKEND_CPU,
                    bool cpu_only = true) {
    if (cpu_only) init_cpu_backends();
    const std::string path = b.write(dir_.file("scripted.gguf")).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = backend;
    load_status = transcribe_model_load_file(path.c_str(), &lp, &model);
    if (load_status != 0) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    session_status = transcribe_session_init(model, &sp, &session);
    if (session != nullptr) cohere()->trace = &trace;
  }
  explicit Scripted(testkit::CohereScript s, int32_t n_ctx = 0) : Scripted(testkit::cohere_scripted_gguf(s), n_ctx) {}
  ~Scripted() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  bool ok() const { return load_status == 0 && session_status == 0 && session != nullptr; }
  CohereSession* cohere() const { return dynamic_cast<CohereSession*>(session); }

  transcribe_status run(const std::vector<float>& pcm, const char* language = nullptr) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = language;
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
  }

  transcribe_status load_status = -1;
  transcribe_status session_status = -1;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  transcribe::cohere::CohereTrace trace;

 private:
  testkit::TempFolder dir_;
};

inline std::string text(const Scripted& m) { return transcribe_result_text(m.session); }

}  // namespace cohere_test
