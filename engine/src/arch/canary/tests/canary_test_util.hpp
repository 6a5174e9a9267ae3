// Shared pieces of the Canary tests: loading a fixture file through the
// load hook, a session on it, and a scripted model behind the C interface
// with the trace attached.
#pragma once

#include "arch/canary/canary.hpp"
#include "kit/canary_scripted/canary_scripted.hpp"
#include "kit/engine/canary_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "model_loading.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace canary_test {

using transcribe::canary::CanaryModel;
using transcribe::canary::CanarySession;
using transcribe::canary::CanaryTrace;
using transcribe::canary::DecodeStrategy;

struct ModelFree {
  void operator()(transcribe_model* m) const { delete m; }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;

// The processor alone, once per process: no other backend module is
// loaded (the Vulkan driver keeps allocations for the process's life).
inline void init_backends() {
  static const bool done = [] {
    transcribe_init_backends_params init;
    transcribe_init_backends_params_init(&init);
    init.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    return transcribe_init_backends_ex(&init) == 0;
  }();
  ASSERT_TRUE(done);
}

inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out) {
  init_backends();
  const std::string path = b.write(dir.file("m.gguf")).string();
  transcribe::LoadContext ctx;
  if (auto st = transcribe::open_model_gguf(ctx, path.c_str())) return st;
  transcribe_load_params p{};
  p.struct_size = sizeof p;
  p.backend_request = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  const transcribe_status st = transcribe::canary::load(&ctx, &p, &m);
  out.reset(m);
  return st;
}

inline CanaryModel* as_canary(const ModelPtr& m) { return dynamic_cast<CanaryModel*>(m.get()); }

inline std::vector<float> tone(int n, float freq = 0.03f) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.3f * std::sin(freq * static_cast<float>(i));
  return pcm;
}

// A model file loaded and a session opened through the C interface.
class Loaded {
 public:
  explicit Loaded(const testkit::GgufBuilder& b, int32_t n_ctx = 0, int32_t backend = TRANSCRIBE_BACKEND_CPU) {
    const std::string path = b.write(dir_.file("canary.gguf")).string();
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
    if (canary() != nullptr) canary()->trace = &trace;
  }
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  bool ok() const { return load_status == 0 && session_status == 0 && session != nullptr; }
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

  transcribe_status load_status = -1;
  transcribe_status session_status = -1;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  CanaryTrace trace;

 private:
  testkit::TempFolder dir_;
};

}  // namespace canary_test
