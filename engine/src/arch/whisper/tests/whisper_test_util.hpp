// Shared pieces of the Whisper tests: loading a fixture file, and
// computing a graph of the session's context on the model's backends.
#pragma once

#include "arch/whisper/whisper.hpp"
#include "kit/engine/fake_family.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/whisper_gguf.hpp"
#include "model_loading.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace whisper_test {

using transcribe::whisper::WhisperModel;
using transcribe::whisper::WhisperSession;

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
  p.backend_request = 1;  // CPU
  return p;
}

// Writes the builder and loads it through whisper::load.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const transcribe_load_params* params = nullptr, const char* name = "w.gguf") {
  const std::string path = b.write(dir.file(name)).string();
  transcribe::LoadContext ctx;
  if (auto st = transcribe::open_model_gguf(ctx, path.c_str())) return st;
  transcribe_load_params cpu = cpu_params();
  transcribe_model* m = nullptr;
  const transcribe_status st = transcribe::whisper::load(&ctx, params != nullptr ? params : &cpu, &m);
  out.reset(m);
  return st;
}

inline WhisperModel* as_whisper(const ModelPtr& m) { return dynamic_cast<WhisperModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model) {
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe::whisper::init_context(model, &sp, &s), 0);
  return SessionPtr(s);
}

inline WhisperSession* as_whisper(const SessionPtr& s) { return dynamic_cast<WhisperSession*>(s.get()); }

}  // namespace whisper_test
