// Shared pieces of the GigaAM tests: loading a fixture file through the
// load hook, a session on it, and a scripted model behind the C interface.
#pragma once

#include "arch/gigaam/gigaam.hpp"
#include "kit/engine/family_test.hpp"
#include "kit/engine/gigaam_gguf.hpp"
#include "kit/gigaam_scripted/gigaam_scripted.hpp"

#include <string>
#include <vector>

namespace gigaam_test {

using transcribe::gigaam::GigaamModel;
using transcribe::gigaam::GigaamSession;

using testkit::family::ModelPtr;
using testkit::family::SessionPtr;

// A direct load earlier in the process may have set the backends up.
inline void init_cpu_backends() { testkit::family::init_cpu_backends_or_earlier(); }

// Loads through the family's hook on the processor alone (no device driver
// is loaded, so nothing of one stays behind).
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out,
                                   int32_t backend = TRANSCRIBE_BACKEND_CPU) {
  init_cpu_backends();
  const transcribe_load_params p = testkit::family::cpu_load_params(backend);
  return testkit::family::load_through(transcribe::gigaam::load, b, dir, out, "m.gguf", &p);
}

inline GigaamModel* as_gigaam(const ModelPtr& m) { return dynamic_cast<GigaamModel*>(m.get()); }

inline SessionPtr open_session(transcribe_model* model, int32_t threads = 2) {
  return testkit::family::open_session_through(transcribe::gigaam::init_context, model, threads);
}

inline GigaamSession* as_gigaam(const SessionPtr& s) { return dynamic_cast<GigaamSession*>(s.get()); }

inline std::vector<float> tone(int n, float freq = 0.03f) {
  return testkit::family::tone(n, freq, {0.3f, 0.1f, 0.37f});
}

// A model file loaded through the C interface, with a session and the trace.
class Scripted : public testkit::family::ScriptedModel {
 public:
  explicit Scripted(const testkit::GgufBuilder& b, int32_t backend = TRANSCRIBE_BACKEND_CPU, bool cpu_only = true)
      : ScriptedModel(b, {.backend_request = backend, .before_load = cpu_only ? init_cpu_backends : nullptr}) {
    if (session != nullptr) gigaam()->trace = &trace;
  }
  ~Scripted() { close(); }
  GigaamSession* gigaam() const { return dynamic_cast<GigaamSession*>(session); }
  const GigaamModel* gmodel() const { return dynamic_cast<const GigaamModel*>(gigaam()->model); }

  transcribe_status run(const std::vector<float>& pcm, const char* language = nullptr, int32_t timestamps = 1) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = language;
    rp.timestamps = timestamps;
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
  }

  struct Tok {
    int32_t id;
    std::string text;
    int64_t t0, t1;
    bool operator==(const Tok&) const = default;
  };
  std::vector<Tok> tokens() const {
    std::vector<Tok> out;
    for (int32_t i = 0; i < transcribe_result_n_tokens(session); ++i) {
      transcribe_token t;
      transcribe_token_init(&t);
      EXPECT_EQ(transcribe_result_token(session, i, &t), 0);
      out.push_back({t.id, t.text != nullptr ? t.text : "", t.t0_ms, t.t1_ms});
    }
    return out;
  }

  transcribe::gigaam::GigaamTrace trace;
};

inline const std::string kPrivet = "\xE2\x96\x81привет";
inline const std::string kMir = "\xE2\x96\x81мир";

}  // namespace gigaam_test
