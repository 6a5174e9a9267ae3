// Scripted CTC, RNN-T and TDT models through the C interface: the text,
// tokens, words, segment and times, and how each timestamp kind trims them.
#include "parakeet_test_util.hpp"

#include "kit/parakeet_scripted/parakeet_scripted.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace parakeet_test;
using testkit::ParakeetScript;

// Runs scripted models end to end: a script is written as a GGUF file, loaded on the processor,
// run over a tone, and the result read back through the C calls. Loaded owns the folder, model and
// session of one test and records the statuses instead of asserting, so a test must check them
// before it uses the session. tokens() and words() turn results into Tok values, which lets
// expected lists be compared whole. The last tests call the parakeet run function directly to see
// its own status codes.
struct Loaded {
  explicit Loaded(const ParakeetScript& script) {
    const std::string path = testkit::parakeet_scripted_gguf(script).write(dir.file("scripted.gguf")).string();
    transcribe_load_params lp;
    // The init call fills in the defaults, so it has to come before any field is set.
    transcribe_load_params_init(&lp);
    lp.backend_request = TRANSCRIBE_BACKEND_CPU;
    load_status = transcribe_model_load_file(path.c_str(), &lp, &model);
    // Leaves session_status at -1 and the session null, since there is no model to open one on.
    if (load_status != 0) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    session_status = transcribe_session_init(model, &sp, &session);
  }
  ~Loaded() {
    // The session was opened on the model, so it is freed first.
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  testkit::TempFolder dir;
  // Starts at -1 so that a step which never ran cannot pass for success, which is 0.
  transcribe_status load_status = -1, session_status = -1;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
};

struct Tok {
  std::string text;
  int64_t t0, t1;
  // Compares text and both times, which lets EXPECT_EQ work on whole vectors.
  bool operator==(const Tok&) const = default;
};
// Used by gtest when lists differ: a token prints as " hello[0,80]".
std::ostream& operator<<(std::ostream& os, const Tok& t) { return os << t.text << "[" << t.t0 << "," << t.t1 << "]"; }

std::vector<Tok> tokens(transcribe_session* s) {
  std::vector<Tok> out;
  for (int32_t i = 0; i < transcribe_result_n_tokens(s); ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    EXPECT_EQ(transcribe_result_token(s, i, &t), 0);
    // The text is copied into a std::string, so the list does not depend on what the session holds
    // later.
    out.push_back({t.text, t.t0_ms, t.t1_ms});
  }
  return out;
}
// Same walk as tokens(), but a word's text comes without the leading space that its first token
// carries.
std::vector<Tok> words(transcribe_session* s) {
  std::vector<Tok> out;
  for (int32_t i = 0; i < transcribe_result_n_words(s); ++i) {
    transcribe_word w;
    transcribe_word_init(&w);
    EXPECT_EQ(transcribe_result_word(s, i, &w), 0);
    out.push_back({w.text, w.t0_ms, w.t1_ms});
  }
  return out;
}

class ParakeetRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
};

TEST_F(ParakeetRun, EachScriptedHeadSaysHelloWorld) {
  struct Case {
    const char* head;
    // The heads place the same two tokens differently. CTC puts world on the last frame, 18 * 80 =
    // 1440 ms; RNN-T emits both on frame 0, as it may give several symbols a frame; TDT gives
    // hello one frame and world two, so world runs from 80 to 240.
    std::vector<Tok> toks, words;
    // The segment runs from the start of the first token to the end of the last.
    int64_t t0, t1;
  };
  // 1.5 s of audio: 151 mel frames, 19 encoder frames (the last at 1440 ms).
  const Case cases[] = {
      {"ctc", {{" hello", 0, 80}, {" world", 1440, 1520}}, {{"hello", 0, 80}, {"world", 1440, 1520}}, 0, 1520},
      {"rnnt", {{" hello", 0, 80}, {" world", 0, 80}}, {{"hello", 0, 80}, {"world", 0, 80}}, 0, 80},
      {"tdt", {{" hello", 0, 80}, {" world", 80, 240}}, {{"hello", 0, 80}, {"world", 80, 240}}, 0, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    ParakeetScript script;
    script.head = c.head;
    Loaded m(script);
    ASSERT_EQ(m.load_status, 0);
    ASSERT_EQ(m.session_status, 0);
    // 24000 samples at 16 kHz are the 1.5 s that the expected times assume.
    const std::vector<float> pcm = tone(24000);
    // AUTO resolves to token times for each of these heads, as the reported kind below confirms.
    transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_AUTO);
    ASSERT_EQ(transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), 0);
    EXPECT_STREQ(transcribe_result_text(m.session), "hello world");
    EXPECT_STREQ(transcribe_result_raw_text(m.session), " hello world");
    EXPECT_EQ(transcribe_result_timestamp_kind(m.session), TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(tokens(m.session), c.toks);
    EXPECT_EQ(words(m.session), c.words);
    ASSERT_EQ(transcribe_result_n_segments(m.session), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_result_segment(m.session, 0, &seg), 0);
    EXPECT_STREQ(seg.text, "hello world");
    EXPECT_EQ(seg.t0_ms, c.t0);
    EXPECT_EQ(seg.t1_ms, c.t1);
    EXPECT_EQ(seg.n_words, 2);
    EXPECT_EQ(seg.n_tokens, 2);
  }
}

TEST_F(ParakeetRun, TimestampKindsTrimTheResult) {
  ParakeetScript script;
  script.head = "tdt";
  Loaded m(script);
  ASSERT_EQ(m.load_status, 0);
  const std::vector<float> pcm = tone(16000);
  struct Case {
    int32_t kind;
    int32_t n_tokens, n_words;
    // Without timestamps the segment is still there with its text, but its end time is 0.
    int64_t seg_t1;
    // The segment's own word count follows the trimming too, so it is 0 when no word list is
    // returned.
    int32_t seg_words;
  };
  const Case cases[] = {{TRANSCRIBE_TIMESTAMPS_NONE, 0, 0, 0, 0},
                        {TRANSCRIBE_TIMESTAMPS_SEGMENT, 0, 0, 240, 0},
                        {TRANSCRIBE_TIMESTAMPS_WORD, 0, 2, 240, 2},
                        {TRANSCRIBE_TIMESTAMPS_TOKEN, 2, 2, 240, 2}};
  // The kinds run from coarse to fine on one session, so each run must replace what the previous
  // one left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    transcribe_run_params p = run_params(c.kind);
    ASSERT_EQ(transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), 0);
    EXPECT_STREQ(transcribe_result_text(m.session), "hello world");
    EXPECT_EQ(transcribe_result_timestamp_kind(m.session), c.kind);
    EXPECT_EQ(transcribe_result_n_tokens(m.session), c.n_tokens);
    EXPECT_EQ(transcribe_result_n_words(m.session), c.n_words);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_result_segment(m.session, 0, &seg), 0);
    EXPECT_EQ(seg.t1_ms, c.seg_t1);
    EXPECT_EQ(seg.n_words, c.seg_words);
    // The word times survive although the tokens are gone: world keeps the 80 to 240 ms of its
    // token.
    if (c.kind == TRANSCRIBE_TIMESTAMPS_WORD) {
      transcribe_word w;
      transcribe_word_init(&w);
      ASSERT_EQ(transcribe_result_word(m.session, 1, &w), 0);
      EXPECT_EQ(w.t0_ms, 80);
      EXPECT_EQ(w.t1_ms, 240);
    }
  }
}

TEST_F(ParakeetRun, SymbolCapSpreadsALongChainOverFrames) {
  for (const char* head : {"rnnt"}) {
    SCOPED_TRACE(head);
    ParakeetScript script;
    script.head = head;
    // A chain of twelve letters, longer than the ten symbols one frame may emit.
    script.chain = testkit::parakeet_long_chain();
    Loaded m(script);
    ASSERT_EQ(m.load_status, 0);
    const std::vector<float> pcm = tone(16000);
    transcribe_run_params p = run_params();
    ASSERT_EQ(transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), 0);
    EXPECT_STREQ(transcribe_result_text(m.session), "abcdefghijkl");
    const std::vector<Tok> t = tokens(m.session);
    ASSERT_EQ(t.size(), 12u);
    if (std::string(head) == "rnnt") {
      // The tenth token is the last on frame 0. The eleventh moves to frame 1, at 80 ms, and
      // decoding carries on from there without losing a letter.
      EXPECT_EQ(t[9].t0, 0);
      EXPECT_EQ(t[10].t0, 80);
    }
    // None of the later letters opens a new word, so the frame change does not split the text.
    EXPECT_EQ(transcribe_result_n_words(m.session), 1);
  }
}

TEST_F(ParakeetRun, RefusedRunsKeepThePreviousResult) {
  ParakeetScript script;
  Loaded m(script);
  ASSERT_EQ(m.load_status, 0);
  const std::vector<float> pcm = tone(16000);
  transcribe_run_params p = run_params();
  ASSERT_EQ(transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), 0);
  // A run over zero samples is refused before the earlier result is cleared, so the text of the
  // accepted run can still be read.
  EXPECT_NE(transcribe::parakeet::run(m.session, pcm.data(), 0, &p), 0);
  EXPECT_STREQ(transcribe_result_text(m.session), "hello world");
  // A null buffer or a null session gives status 1 even though the sample count is positive.
  EXPECT_EQ(transcribe::parakeet::run(m.session, nullptr, 100, &p), 1);
  EXPECT_EQ(transcribe::parakeet::run(nullptr, pcm.data(), 100, &p), 1);
}

TEST_F(ParakeetRun, AbortBeforeTheRunGives13) {
  ParakeetScript script;
  Loaded m(script);
  ASSERT_EQ(m.load_status, 0);
  // Asks to stop at the very first poll, whatever user pointer it is given.
  m.session->abort_callback = [](void*) { return true; };
  const std::vector<float> pcm = tone(16000);
  transcribe_run_params p = run_params();
  EXPECT_EQ(transcribe::parakeet::run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), 13);
  // Besides returning 13, the run leaves the abort recorded on the session.
  EXPECT_EQ(m.session->aborted, 1);
}

}  // namespace
