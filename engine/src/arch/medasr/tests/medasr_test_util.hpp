// Shared pieces of the MedASR tests: loading a fixture file through the
// load hook, a session on it, and test audio.
#pragma once

#include "arch/medasr/medasr.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/medasr_gguf.hpp"

#include <vector>

namespace medasr_test {

using transcribe::medasr::MedAsrModel;
using transcribe::medasr::MedAsrSession;

using testkit::family::init_cpu_backends;
using testkit::family::ModelPtr;
using testkit::family::SessionPtr;

// Writes the builder and loads it through medasr::load on the CPU.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const char* name = "m.gguf") {
  init_cpu_backends();
  return testkit::family::load_through(transcribe::medasr::load, b, dir, out, name);
}

inline MedAsrModel* as_medasr(const ModelPtr& m) { return dynamic_cast<MedAsrModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t n_threads = 2) {
  return testkit::family::open_session_through(transcribe::medasr::init_context, model, n_threads);
}

inline MedAsrSession* as_medasr(const SessionPtr& s) { return dynamic_cast<MedAsrSession*>(s.get()); }

// Samples giving `frames` feature frames (window 400, hop 160, no padding).
inline int samples_for_frames(int frames) { return 400 + 160 * (frames - 1); }

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  return testkit::family::tone(n_samples, freq, {0.3f, 0.1f, 0.31f});
}

}  // namespace medasr_test
