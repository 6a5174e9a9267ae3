// A scripted Whisper model loaded through the C interface, a session on
// it, and the result of a run read back through the getters.
#pragma once

#include "arch/whisper/whisper.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/whisper_scripted/whisper_scripted.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace whisper_run_test {

using transcribe::whisper::WhisperSession;

// Times are in milliseconds. The defaulted equality lets a test compare a whole vector of segments
// in one expectation, text and both times together.
struct Segment {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  bool operator==(const Segment&) const = default;
};

// gtest finds this by argument lookup and prints segments as readable text when a comparison
// fails.
inline std::ostream& operator<<(std::ostream& os, const Segment& s) {
  return os << "{\"" << s.text << "\", " << s.t0_ms << ", " << s.t1_ms << "}";
}

// The strings are copies, so a Result can still be compared after the next run on the same session
// has replaced the session's own.
struct Result {
  transcribe_status status = 0;
  std::string text;
  std::string raw_text;
  std::string language;
  int32_t kind = -1;
  std::vector<Segment> segments;
  transcribe_timings timings{};
};

// Builds, writes and loads the scripted file, and opens one session.
class ScriptedModel {
 public:
  explicit ScriptedModel(const testkit::WhisperScript& script, int32_t backend_request = TRANSCRIBE_BACKEND_CPU)
      : ScriptedModel(testkit::whisper_scripted_gguf(script), backend_request) {}
  // A failed load returns early and leaves session_status at -1, so ok() is false and both status
  // fields tell which step failed.
  ScriptedModel(const testkit::GgufBuilder& builder, int32_t backend_request) {
    const std::string path = builder.write(dir_.file("scripted.gguf")).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.backend_request = backend_request;
    load_status = transcribe_model_load_file(path.c_str(), &lp, &model);
    if (load_status != 0) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    session_status = transcribe_session_init(model, &sp, &session);
    // The session keeps a pointer into this object, so the trace has to outlive the session and
    // must not move.
    if (session != nullptr) whisper()->trace = &trace;
  }
  // The session goes before the model it was opened on. Members are destroyed after this body, so
  // the trace and the folder are still there while both are freed.
  ~ScriptedModel() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  // A copy would free the same handles twice, and its session would still write to the trace of
  // the source.
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  bool ok() const { return load_status == 0 && session_status == 0 && session != nullptr; }
  // Gives null when there is no session or when it is of another family.
  WhisperSession* whisper() const { return dynamic_cast<WhisperSession*>(session); }

  // Both start at -1, so a step that was not reached does not pass for a success.
  transcribe_status load_status = -1;
  transcribe_status session_status = -1;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  transcribe::whisper::WhisperRunTrace trace;

 private:
  testkit::TempFolder dir_;
};

// The hello-world script with F16 matrices and convolutions, as the
// comparisons across backends run it.
inline testkit::GgufBuilder hello_world_f16_gguf() {
  testkit::WhisperScript s = testkit::hello_world_script();
  s.fixture.matrix = GGML_TYPE_F16;
  s.fixture.conv = GGML_TYPE_F16;
  return testkit::whisper_scripted_gguf(s);
}

// A quiet tone: the scripted decoder does not listen, the front end must
// still have something to compute.
inline std::vector<float> audio(int n_samples) {
  std::vector<float> pcm(static_cast<size_t>(n_samples));
  for (int i = 0; i < n_samples; ++i) pcm[static_cast<size_t>(i)] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  return pcm;
}

// The status is only stored, so results are read after a refused or aborted run too. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value.
inline Result read_result(transcribe_session* session, transcribe_status status) {
  Result r;
  r.status = status;
  r.text = transcribe_result_text(session);
  r.raw_text = transcribe_result_raw_text(session);
  r.language = transcribe_result_language(session);
  r.kind = transcribe_result_timestamp_kind(session);
  for (int32_t i = 0; i < transcribe_result_n_segments(session); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    EXPECT_EQ(transcribe_result_segment(session, i, &seg), 0);
    EXPECT_EQ(seg.first_word, 0);
    EXPECT_EQ(seg.n_words, 0);
    EXPECT_EQ(seg.n_tokens, 0);
    EXPECT_EQ(seg.speaker_id, 0);
    // The text is copied into a std::string here, as seg itself is gone at the end of the
    // iteration.
    r.segments.push_back({seg.text, seg.t0_ms, seg.t1_ms});
  }
  transcribe_timings_init(&r.timings);
  EXPECT_EQ(transcribe_result_timings(session, &r.timings), 0);
  return r;
}

// Run parameters with a Whisper extension that starts from its initialiser.
struct RunOptions {
  // The initialisers run first, since they would overwrite fields set before them. The fixed seed
  // makes sampled attempts repeatable from run to run.
  RunOptions() {
    transcribe_run_params_init(&params);
    transcribe_whisper_run_ext_init(&ext);
    ext.seed = 1234;
    params.family = &ext;
    params.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  }
  // params.family points at this object's own ext; in a copy it would still point at the ext of
  // the source.
  RunOptions(const RunOptions&) = delete;
  transcribe_run_params params{};
  transcribe_whisper_run_ext ext{};
};

// Results are read whatever the status, so a test must check r.status before it relies on the
// text.
inline Result run(ScriptedModel& m, const std::vector<float>& pcm, const RunOptions& o) {
  const transcribe_status st =
      transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), &o.params);
  return read_result(m.session, st);
}

}  // namespace whisper_run_test
