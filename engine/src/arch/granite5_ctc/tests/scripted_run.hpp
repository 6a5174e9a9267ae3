// The scripted Granite CTC file loaded through the C interface, a session
// on it, and a run's result read back through the getters.
#pragma once

#include "granite5_ctc_test_util.hpp"

#include <string>
#include <vector>

namespace g5_test {

// One token copied out of the getters. The text is an owned string, so a Result can be kept and
// compared after further runs on the session.
struct Token {
  int32_t id;
  std::string text;
  float p;
};

struct Result {
  // Starts at -1, as timestamp_kind does, so a value that was not read cannot pass for the
  // expected 0.
  transcribe_status status = -1;
  std::string text, raw_text;
  std::vector<Token> tokens;
  int32_t n_segments = 0, n_words = 0, timestamp_kind = -1;
  transcribe_segment segment{};
  transcribe_timings timings{};
};

class ScriptedModel : public testkit::family::ScriptedModel {
 public:
  // With cpu_only false no backend is initialised before loading, so the caller has to do that
  // first, as the Vulkan test does.
  explicit ScriptedModel(const testkit::GgufBuilder& file = testkit::granite5_ctc_scripted_gguf(),
                         int32_t backend_request = TRANSCRIBE_BACKEND_CPU, bool cpu_only = true)
      : testkit::family::ScriptedModel(
            file, {.backend_request = backend_request, .before_load = cpu_only ? init_cpu_backends : nullptr}) {}
  Granite5CtcSession* g5() const { return dynamic_cast<Granite5CtcSession*>(session); }
  // The getters are read whatever the status, which lets tests check what a failed run leaves
  // behind.
  Result run(const std::vector<float>& pcm) {
    Result r;
    r.status = transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    r.text = transcribe_result_text(session);
    r.raw_text = transcribe_result_raw_text(session);
    r.timestamp_kind = transcribe_result_timestamp_kind(session);
    for (int32_t i = 0; i < transcribe_result_n_tokens(session); ++i) {
      transcribe_token t;
      transcribe_token_init(&t);
      EXPECT_EQ(transcribe_result_token(session, i, &t), 0);
      r.tokens.push_back({t.id, t.text, t.p});
    }
    r.n_segments = transcribe_result_n_segments(session);
    r.n_words = transcribe_result_n_words(session);
    // Just the first segment is fetched; without one, segment keeps its zeroed fields.
    if (r.n_segments > 0) {
      transcribe_segment_init(&r.segment);
      EXPECT_EQ(transcribe_result_segment(session, 0, &r.segment), 0);
    }
    transcribe_timings_init(&r.timings);
    transcribe_result_timings(session, &r.timings);
    return r;
  }
};

}  // namespace g5_test
