// Models, sessions and results of the non-autoregressive Granite tests.
#pragma once

#include "arch/granite_nar/granite_nar.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/granite_nar_gguf.hpp"

#include <string>
#include <utility>
#include <vector>

namespace nar_test {

using transcribe::granite_nar::GraniteNarModel;
using transcribe::granite_nar::GraniteNarSession;

using testkit::family::init_cpu_backends;
using testkit::family::ModelPtr;

// Writes the builder and loads it through granite_nar::load on the CPU.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   const std::string& variant = "") {
  // This calls the family's loader directly, below the C interface, so tests can see the bare
  // status and model. An empty variant leaves the choice of name to the loader.
  return testkit::family::load_through(transcribe::granite_nar::load, b, dir, out, "m.gguf", nullptr,
                               [&](transcribe::LoadContext& ctx) { ctx.variant = variant; });
}

// Gives null for an empty pointer or another model type, so assert the load first. The ModelPtr
// keeps ownership.
inline GraniteNarModel* as_nar(const ModelPtr& m) { return dynamic_cast<GraniteNarModel*>(m.get()); }

// A model loaded through the C interface with a session on it.
class Loaded : public testkit::family::ScriptedModel {
 public:
  // A small n_ctx lets a test provoke the context refusal, as the run tests do with 20.
  explicit Loaded(const testkit::GgufBuilder& builder, int32_t backend_request = TRANSCRIBE_BACKEND_CPU,
                  int32_t n_ctx = 0)
      : ScriptedModel(builder, {.backend_request = backend_request, .n_ctx = n_ctx, .file = "nar.gguf"}) {}
  explicit Loaded(const testkit::GraniteNarFixture& f = testkit::granite_nar_scripted_fixture())
      : Loaded(testkit::granite_nar_gguf(f)) {}

  // Exposes the session's internals, such as stage times and the abort callback. Check ok() before
  // using it.
  GraniteNarSession* nar() const { return dynamic_cast<GraniteNarSession*>(session); }
};

// Status and kind start at -1 because 0 is a valid outcome for both.
struct Result {
  transcribe_status status = -1;
  std::string text;
  std::string raw_text;
  int32_t kind = -1;
  std::vector<std::string> segments;
  std::vector<std::pair<int64_t, int64_t>> times;
};

// The status is returned and not asserted, so tests can expect failing runs too.
inline Result run(Loaded& m, const std::vector<float>& pcm) {
  Result r;
  r.status = transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
  // The texts are copied into the Result, so it stays usable after another run on the same
  // session.
  r.text = transcribe_result_text(m.session);
  r.raw_text = transcribe_result_raw_text(m.session);
  r.kind = transcribe_result_timestamp_kind(m.session);
  for (int32_t i = 0; i < transcribe_result_n_segments(m.session); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    // EXPECT is needed here, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(transcribe_result_segment(m.session, i, &seg), 0);
    r.segments.push_back(seg.text);
    r.times.emplace_back(seg.t0_ms, seg.t1_ms);
  }
  return r;
}

}  // namespace nar_test
