// Shared pieces of the Granite CTC tests: loading a kit file through the
// load hook on the CPU, a session on it, and host copies of graph outputs.
#pragma once

#include "arch/granite5_ctc/granite5_ctc.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/granite5_ctc_gguf.hpp"
#include "model_loading.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace g5_test {

using transcribe::granite5_ctc::Granite5CtcModel;
using transcribe::granite5_ctc::Granite5CtcSession;

struct ModelFree {
  void operator()(transcribe_model* m) const { delete m; }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
struct SessionFree {
  void operator()(transcribe_session* s) const { delete s; }
};
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

inline void init_cpu_backends() {
  static const bool done = [] {
    transcribe_init_backends_params init;
    transcribe_init_backends_params_init(&init);
    init.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    return transcribe_init_backends_ex(&init) == 0;
  }();
  ASSERT_TRUE(done);
}

inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const char* name = "m.gguf") {
  init_cpu_backends();
  const std::string path = b.write(dir.file(name)).string();
  transcribe::LoadContext ctx;
  if (auto st = transcribe::open_model_gguf(ctx, path.c_str())) return st;
  transcribe_load_params p{};
  p.struct_size = sizeof p;
  p.backend_request = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  const transcribe_status st = transcribe::granite5_ctc::load(&ctx, &p, &m);
  out.reset(m);
  return st;
}

inline Granite5CtcModel* as_g5(const ModelPtr& m) { return dynamic_cast<Granite5CtcModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t n_threads = 2) {
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = n_threads;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe::granite5_ctc::init_context(model, &sp, &s), 0);
  return SessionPtr(s);
}

inline Granite5CtcSession* as_g5(const SessionPtr& s) { return dynamic_cast<Granite5CtcSession*>(s.get()); }

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  std::vector<float> pcm(static_cast<size_t>(n_samples));
  for (int i = 0; i < n_samples; ++i)
    pcm[static_cast<size_t>(i)] = 0.3f * std::sin(freq * static_cast<float>(i)) + 0.1f * std::sin(0.31f * i);
  return pcm;
}

inline std::vector<float> host(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

}  // namespace g5_test
