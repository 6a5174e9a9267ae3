// Shared pieces of the Granite CTC tests: loading a kit file through the
// load hook on the CPU, a session on it, and host copies of graph outputs.
#pragma once

#include "arch/granite5_ctc/granite5_ctc.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/granite5_ctc_gguf.hpp"

#include <vector>

namespace g5_test {

using transcribe::granite5_ctc::Granite5CtcModel;
using transcribe::granite5_ctc::Granite5CtcSession;

using testkit::family::init_cpu_backends;
using testkit::family::ModelPtr;
using testkit::family::SessionPtr;

inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const char* name = "m.gguf") {
  init_cpu_backends();
  return testkit::family::load_through(transcribe::granite5_ctc::load, b, dir, out, name);
}

inline Granite5CtcModel* as_g5(const ModelPtr& m) { return dynamic_cast<Granite5CtcModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t n_threads = 2) {
  return testkit::family::open_session_through(transcribe::granite5_ctc::init_context, model, n_threads);
}

inline Granite5CtcSession* as_g5(const SessionPtr& s) { return dynamic_cast<Granite5CtcSession*>(s.get()); }

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  return testkit::family::tone(n_samples, freq, {0.3f, 0.1f, 0.31f});
}

inline std::vector<float> host(const ggml_tensor* t) { return testkit::family::read_floats(t); }

}  // namespace g5_test
