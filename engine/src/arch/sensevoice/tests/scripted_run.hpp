// The scripted SenseVoice model loaded through the C interface, a session
// on it, and a run's result read back through the getters.
#pragma once

#include "sensevoice_test_util.hpp"

#include "kit/sensevoice_scripted/sensevoice_scripted.hpp"

#include <string>
#include <vector>

namespace sensevoice_test {

// A run of the scripted model is copied out of its session into plain values, so that a test can
// hold two runs side by side. ScriptedModel builds and loads the model from a script, run() passes
// samples in and fills a Result through the C getters, and ids() reduces that Result to its token
// ids for one comparison.
struct Token {
  int32_t id;
  std::string text;
};

struct Result {
  // Starts at -1, so a Result that no run has filled cannot pass for a success, which the tests
  // compare with 0.
  transcribe_status status = -1;
  std::string text, raw_text, language;
  std::vector<Token> tokens;
  std::vector<transcribe_segment> segments;
  std::vector<std::string> segment_texts;
};

class ScriptedModel : public testkit::family::ScriptedModel {
 public:
  // `cpu_only` registers the processor alone first (once per process).
  explicit ScriptedModel(const testkit::SenseVoiceScript& script = {},
                         int32_t backend_request = TRANSCRIBE_BACKEND_CPU, bool cpu_only = true)
      : testkit::family::ScriptedModel(testkit::sensevoice_scripted_gguf(script),
                               {.backend_request = backend_request,
                                .before_load = cpu_only ? init_cpu_backends : nullptr}) {}
  // Null when the session is of another type, since the cast is checked at run time.
  SenseVoiceSession* sv() const { return dynamic_cast<SenseVoiceSession*>(session); }
  Result run(const std::vector<float>& pcm, const transcribe_run_params* p = nullptr) {
    Result r;
    // The status is stored and not asserted, so the getters below are called after a failed run
    // too; the caller checks it before using the rest.
    r.status = transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), p);
    r.text = transcribe_result_text(session);
    r.raw_text = transcribe_result_raw_text(session);
    r.language = transcribe_result_language(session);
    for (int32_t i = 0; i < transcribe_result_n_tokens(session); ++i) {
      transcribe_token t;
      transcribe_token_init(&t);
      EXPECT_EQ(transcribe_result_token(session, i, &t), 0);
      r.tokens.push_back({t.id, t.text});
    }
    for (int32_t i = 0; i < transcribe_result_n_segments(session); ++i) {
      transcribe_segment seg;
      transcribe_segment_init(&seg);
      EXPECT_EQ(transcribe_result_segment(session, i, &seg), 0);
      r.segments.push_back(seg);
      // The text gets a string of its own, at the same index as its segment.
      r.segment_texts.push_back(seg.text);
    }
    return r;
  }
};

inline std::vector<int32_t> ids(const Result& r) {
  std::vector<int32_t> out;
  for (const Token& t : r.tokens) out.push_back(t.id);
  return out;
}

}  // namespace sensevoice_test
