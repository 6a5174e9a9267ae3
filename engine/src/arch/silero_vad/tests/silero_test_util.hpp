// Shared pieces of the voice-activity tests: loading fixture files through
// the engine's entry, and sessions through the role.
#pragma once

#include "arch/silero_vad/silero_vad.hpp"
#include "kit/engine/fake_family.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/silero_gguf.hpp"
#include "kit/engine/silero_legacy_bin.hpp"
#include "kit/engine/silero_reference.hpp"
#include "roles.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace silero_test {

using transcribe::silero_vad::Model;
using transcribe::silero_vad::Session;

using ModelPtr = testkit::family::ApiModelPtr;
// Frees a session with plain delete through its base type, which lets SessionPtr own what
// open_session obtains. The helpers form a chain: a load helper writes a fixture and fills a
// ModelPtr, open_session borrows the raw model pointer, and process runs the session through the
// role's table.
struct SessionFree {
  void operator()(transcribe_vad_session* s) const { delete s; }
};
using SessionPtr = std::unique_ptr<transcribe_vad_session, SessionFree>;

using testkit::family::load_path;

// Writes to one fixed name, so a second call in the same folder replaces the file. The status is
// returned unchecked, which lets refusal tests use it too.
inline transcribe_status load_gguf(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const transcribe_load_params* params = nullptr) {
  return load_path(b.write(dir.file("vad.gguf")).string(), out, params);
}

inline transcribe_status load_legacy(const std::string& bytes, const testkit::TempFolder& dir, ModelPtr& out) {
  const auto path = dir.file("vad.bin");
  testkit::raw::write_file(path, bytes);
  return load_path(path.string(), out);
}

// Gives null for an empty pointer or a model of another family, so tests check the result before
// using it.
inline const Model* as_silero(const ModelPtr& m) { return dynamic_cast<const Model*>(m.get()); }

inline SessionPtr open_session(const transcribe_model* model, int32_t n_threads = 1) {
  transcribe_vad_session* s = nullptr;
  // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns one.
  EXPECT_EQ(transcribe::vad_session_open(model, n_threads, &s), 0);
  return SessionPtr(s);
}

inline Session* as_session(const SessionPtr& s) { return dynamic_cast<Session*>(s.get()); }

// Counts whole frames, not samples, and writes one probability per frame to out.
inline transcribe_status process(const SessionPtr& s, const float* pcm, int64_t n_frames, float* out) {
  return transcribe::silero_vad::kVadOps.process(s.get(), pcm, n_frames, out);
}

// Largest relative error of `got` against `want`, with a floor on the
// denominator so that values near zero compare absolutely.
template <typename A, typename B>
double max_rel_error(const A& got, const B& want, double floor = 1e-3) {
  double worst = 0;
  // Walks the length of want, so got must be at least as long; an empty want gives 0.
  for (size_t i = 0; i < want.size(); ++i) {
    const double w = static_cast<double>(want[i]);
    // With the default floor, 0.0003 against 0.0001 counts as 0.0002 / 0.001 = 0.2 and not as 2.
    const double e = std::abs(static_cast<double>(got[i]) - w) / std::max(std::abs(w), floor);
    worst = std::max(worst, e);
  }
  return worst;
}

}  // namespace silero_test
