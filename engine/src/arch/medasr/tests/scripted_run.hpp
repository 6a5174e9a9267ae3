// The scripted MedASR model loaded through the C interface, a session on
// it, and a run's result read back through the getters.
#pragma once

#include "medasr_test_util.hpp"

#include "kit/medasr_scripted/medasr_scripted.hpp"

#include <string>
#include <vector>

namespace medasr_test {

struct Token {
  int32_t id;
  std::string text;
  int64_t t0_ms, t1_ms;
};

struct Result {
  transcribe_status status = -1;
  std::string text, raw_text, language;
  std::vector<Token> tokens;
  int32_t n_segments = 0;
};

class ScriptedModel : public testkit::family::ScriptedModel {
 public:
  explicit ScriptedModel(const testkit::MedAsrScript& script = {}, int32_t backend_request = TRANSCRIBE_BACKEND_CPU,
                         bool cpu_only = true)
      : testkit::family::ScriptedModel(testkit::medasr_scripted_gguf(script),
                               {.backend_request = backend_request,
                                .before_load = cpu_only ? init_cpu_backends : nullptr}) {}
  MedAsrSession* ma() const { return dynamic_cast<MedAsrSession*>(session); }
  Result run(const std::vector<float>& pcm, const transcribe_run_params* p = nullptr) {
    Result r;
    r.status = transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), p);
    r.text = transcribe_result_text(session);
    r.raw_text = transcribe_result_raw_text(session);
    r.language = transcribe_result_language(session);
    for (int32_t i = 0; i < transcribe_result_n_tokens(session); ++i) {
      transcribe_token t;
      transcribe_token_init(&t);
      EXPECT_EQ(transcribe_result_token(session, i, &t), 0);
      r.tokens.push_back({t.id, t.text, t.t0_ms, t.t1_ms});
    }
    r.n_segments = transcribe_result_n_segments(session);
    return r;
  }
};

// One second of audio: 98 feature frames, 48 after the first convolution,
// 23 encoder frames.
inline constexpr int kSecond = 16000;
inline constexpr int kSecondFrames = 23;

}  // namespace medasr_test
