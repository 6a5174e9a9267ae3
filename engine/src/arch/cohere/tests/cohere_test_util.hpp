// Shared pieces of the Cohere tests: loading a fixture file through the
// load hook, a session on it, and a scripted model behind the C interface.
#pragma once

#include "arch/cohere/cohere.hpp"
#include "kit/engine/cohere_gguf.hpp"
#include "kit/engine/family_test.hpp"

#include <vector>

namespace cohere_test {

using transcribe::cohere::CohereModel;
using transcribe::cohere::CohereSession;

using testkit::family::init_cpu_backends;
using testkit::family::ModelPtr;
using testkit::family::SessionPtr;

inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   int32_t backend = TRANSCRIBE_BACKEND_CPU) {
  if (backend == TRANSCRIBE_BACKEND_CPU) init_cpu_backends();
  const transcribe_load_params p = testkit::family::cpu_load_params(backend);
  return testkit::family::load_through(transcribe::cohere::load, b, dir, out, "m.gguf", &p);
}

inline CohereModel* as_cohere(const ModelPtr& m) { return dynamic_cast<CohereModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t kv_type = 0, int32_t n_ctx = 0) {
  return testkit::family::open_session_through(transcribe::cohere::init_context, model, 2, kv_type, n_ctx);
}

inline CohereSession* as_cohere(const SessionPtr& s) { return dynamic_cast<CohereSession*>(s.get()); }

inline std::vector<float> tone(int n, float freq = 0.03f) { return testkit::family::tone(n, freq); }

}  // namespace cohere_test
