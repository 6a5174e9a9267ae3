// Shared pieces of the Whisper tests: loading a fixture file, and
// computing a graph of the session's context on the model's backends.
#pragma once

#include "arch/whisper/whisper.hpp"
#include "kit/engine/fake_family.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/whisper_gguf.hpp"

#include <gtest/gtest.h>

namespace whisper_test {

using transcribe::whisper::WhisperModel;
using transcribe::whisper::WhisperSession;

using testkit::family::ModelPtr;
using testkit::family::SessionPtr;

inline transcribe_load_params cpu_params() { return testkit::family::cpu_load_params(); }

// Writes the builder and loads it through whisper::load.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const transcribe_load_params* params = nullptr, const char* name = "w.gguf") {
  return testkit::family::load_through(transcribe::whisper::load, b, dir, out, name, params);
}

inline WhisperModel* as_whisper(const ModelPtr& m) { return dynamic_cast<WhisperModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model) {
  return testkit::family::open_session_through(transcribe::whisper::init_context, model, 0);
}

inline WhisperSession* as_whisper(const SessionPtr& s) { return dynamic_cast<WhisperSession*>(s.get()); }

}  // namespace whisper_test
