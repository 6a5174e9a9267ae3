// Shared pieces of the Parakeet tests: loading a fixture file through the
// family's load hook, sessions, and running audio through the C interface.
#pragma once

#include "arch/parakeet/parakeet.hpp"
#include "kit/engine/fake_family.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/parakeet_gguf.hpp"
#include "model_loading.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace parakeet_test {

using transcribe::parakeet::ParakeetModel;
using transcribe::parakeet::ParakeetSession;

struct ModelFree {
  void operator()(transcribe_model* m) const { delete m; }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
struct SessionFree {
  void operator()(transcribe_session* s) const { delete s; }
};
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

inline transcribe_load_params cpu_params() {
  transcribe_load_params p{};
  p.struct_size = sizeof p;
  p.backend_request = TRANSCRIBE_BACKEND_CPU;
  return p;
}

inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const transcribe_load_params* params = nullptr, const char* name = "p.gguf") {
  const std::string path = b.write(dir.file(name)).string();
  transcribe::LoadContext ctx;
  if (auto st = transcribe::open_model_gguf(ctx, path.c_str())) return st;
  transcribe_load_params cpu = cpu_params();
  transcribe_model* m = nullptr;
  const transcribe_status st = transcribe::parakeet::load(&ctx, params != nullptr ? params : &cpu, &m);
  out.reset(m);
  return st;
}

inline ParakeetModel* as_parakeet(const ModelPtr& m) { return dynamic_cast<ParakeetModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int n_threads = 2) {
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = n_threads;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe::parakeet::init_context(model, &sp, &s), 0);
  return SessionPtr(s);
}

inline ParakeetSession* as_parakeet(const SessionPtr& s) { return dynamic_cast<ParakeetSession*>(s.get()); }

// A quiet tone: the scripted heads do not listen, the front end must still
// have something to compute.
inline std::vector<float> tone(int n_samples, float freq = 0.05f) {
  std::vector<float> pcm(static_cast<size_t>(n_samples));
  for (int i = 0; i < n_samples; ++i) pcm[static_cast<size_t>(i)] = 0.1f * std::sin(freq * static_cast<float>(i));
  return pcm;
}

inline transcribe_run_params run_params(int32_t timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.timestamps = timestamps;
  return p;
}

}  // namespace parakeet_test
