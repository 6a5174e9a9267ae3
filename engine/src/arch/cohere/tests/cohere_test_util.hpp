// Shared pieces of the Cohere tests: loading a fixture file through the
// load hook, a session on it, and a scripted model behind the C interface.
#pragma once

#include "arch/cohere/cohere.hpp"
#include "kit/engine/cohere_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "model_loading.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace cohere_test {

using transcribe::cohere::CohereModel;
using transcribe::cohere::CohereSession;

struct ModelFree {
  void operator()(transcribe_model* m) const { delete m; }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
struct SessionFree {
  void operator()(transcribe_session* s) const { delete s; }
};
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

// The processor alone, once per process: no other backend module is loaded
// (the Vulkan driver keeps allocations for the life of the process).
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
                                   int32_t backend = TRANSCRIBE_BACKEND_CPU) {
  if (backend == TRANSCRIBE_BACKEND_CPU) init_cpu_backends();
  const std::string path = b.write(dir.file("m.gguf")).string();
  transcribe::LoadContext ctx;
  if (auto st = transcribe::open_model_gguf(ctx, path.c_str())) return st;
  transcribe_load_params p{};
  p.struct_size = sizeof p;
  p.backend_request = backend;
  transcribe_model* m = nullptr;
  const transcribe_status st = transcribe::cohere::load(&ctx, &p, &m);
  out.reset(m);
  return st;
}

inline CohereModel* as_cohere(const ModelPtr& m) { return dynamic_cast<CohereModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t kv_type = 0, int32_t n_ctx = 0) {
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = 2;
  sp.kv_type = kv_type;
  sp.n_ctx = n_ctx;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe::cohere::init_context(model, &sp, &s), 0);
  return SessionPtr(s);
}

inline CohereSession* as_cohere(const SessionPtr& s) { return dynamic_cast<CohereSession*>(s.get()); }

inline std::vector<float> tone(int n, float freq = 0.03f) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.3f * std::sin(freq * static_cast<float>(i));
  return pcm;
}

}  // namespace cohere_test
