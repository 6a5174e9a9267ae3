// Shared pieces of the SenseVoice tests: loading a fixture file through the
// load hook, a session on it, and test audio.
#pragma once

#include "arch/sensevoice/sensevoice.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/sensevoice_gguf.hpp"

#include <vector>

namespace sensevoice_test {

using transcribe::sensevoice::SenseVoiceModel;
using transcribe::sensevoice::SenseVoiceSession;

using testkit::family::init_cpu_backends;
using testkit::family::ModelPtr;
using testkit::family::SessionPtr;

// Writes the builder and loads it through sensevoice::load on the CPU.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const char* name = "m.gguf") {
  init_cpu_backends();
  return testkit::family::load_through(transcribe::sensevoice::load, b, dir, out, name);
}

inline SenseVoiceModel* as_sensevoice(const ModelPtr& m) { return dynamic_cast<SenseVoiceModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t n_threads = 2) {
  return testkit::family::open_session_through(transcribe::sensevoice::init_context, model, n_threads);
}

inline SenseVoiceSession* as_sensevoice(const SessionPtr& s) { return dynamic_cast<SenseVoiceSession*>(s.get()); }

// Samples that give `rows` LFR rows with a 400-sample window, hop 160 and
// lfr_n 2 (two frames a row).
inline int samples_for_rows(int rows) { return 400 + 160 * (2 * rows - 1); }

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  return testkit::family::tone(n_samples, freq, {0.3f, 0.1f, 0.31f});
}

}  // namespace sensevoice_test
