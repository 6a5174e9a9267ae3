// Shared pieces of the Parakeet tests: loading a fixture file through the
// family's load hook, sessions, and running audio through the C interface.
#pragma once

#include "arch/parakeet/parakeet.hpp"
#include "kit/engine/fake_family.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/parakeet_gguf.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace parakeet_test {

using transcribe::parakeet::ParakeetModel;
using transcribe::parakeet::ParakeetSession;

using testkit::family::ModelPtr;
using testkit::family::SessionPtr;

inline transcribe_load_params cpu_params() { return testkit::family::cpu_load_params(); }

inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const transcribe_load_params* params = nullptr, const char* name = "p.gguf") {
  return testkit::family::load_through(transcribe::parakeet::load, b, dir, out, name, params);
}

inline ParakeetModel* as_parakeet(const ModelPtr& m) { return dynamic_cast<ParakeetModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int n_threads = 2) {
  return testkit::family::open_session_through(transcribe::parakeet::init_context, model, n_threads);
}

inline ParakeetSession* as_parakeet(const SessionPtr& s) { return dynamic_cast<ParakeetSession*>(s.get()); }

// A quiet tone: the scripted heads do not listen, the front end must still
// have something to compute.
inline std::vector<float> tone(int n_samples, float freq = 0.05f) {
  return testkit::family::tone(n_samples, freq, {.amplitude = 0.1f});
}

inline transcribe_run_params run_params(int32_t timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.timestamps = timestamps;
  return p;
}

}  // namespace parakeet_test
