// Offline runs through the C interface on scripted models: the transcript
// and its segment, plain and speculative decoding, the decoder cache, the
// position cap and aborts.
#include "vr_test_util.hpp"

#include "kit/engine/log_capture.hpp"

namespace {

using namespace vr_test;
using testkit::VrScript;

// The backends are initialised for each test before any model is loaded.
class VrRun : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

TEST_F(VrRun, ScriptedTranscriptAndSegment) {
  CModel m(VrScript::hello);
  ASSERT_TRUE(m.ok());
  // The end time is rounded down: 15999 samples are 999.94 ms and give 999. Both clips run on one
  // session, so the second result must also replace the first.
  struct Case {
    int samples;
    int64_t end_ms;
  } cases[] = {{16000, 1000}, {15999, 999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const Result r = run(m, audio(c.samples));
    ASSERT_EQ(r.status, 0);
    // Pad and end token are control tokens: neither reaches the text.
    EXPECT_EQ(r.text, "Hello world");
    EXPECT_EQ(r.raw_text, "Hello world");
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0], "Hello world");
    EXPECT_EQ(r.times[0], std::make_pair(int64_t{0}, c.end_ms));
  }
}

// Two ways to get no text: a lone space that is trimmed away, and an end token as the first token.
// Either way one empty segment remains, and it covers the clip: 8000 samples / 16 = 500 ms. Plain
// and speculative decoding must agree on this.
TEST_F(VrRun, EmptyTranscripts) {
  for (VrScript script : {VrScript::space, VrScript::eos_first}) {
    SCOPED_TRACE(static_cast<int>(script));
    CModel m(script);
    ASSERT_TRUE(m.ok());
    for (int32_t k : {0, 4}) {
      const transcribe_run_params p = drafts(k);
      const Result r = run(m, audio(8000), &p);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.text, "");
      ASSERT_EQ(r.segments.size(), 1u);
      EXPECT_EQ(r.segments[0], "");
      EXPECT_EQ(r.times[0].second, 500);
    }
  }
}

TEST_F(VrRun, DraftCountFromTheRunParameters) {
  CModel m(VrScript::hello);
  ASSERT_TRUE(m.ok());
  vr::Trace trace;
  m.vr()->trace = &trace;
  // Zero turns drafting off, a negative count means the default of 1, and a count above 8 is cut
  // to 8.
  struct Case {
    int32_t value;
    int expected;
  } cases[] = {{0, 0}, {-1, 1}, {-7, 1}, {3, 3}, {100, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const transcribe_run_params p = drafts(c.value);
    ASSERT_EQ(run(m, audio(4000), &p).status, 0);
    EXPECT_EQ(trace.drafts, c.expected);
  }
  // Without run parameters the default is used too.
  ASSERT_EQ(run(m, audio(4000)).status, 0);
  EXPECT_EQ(trace.drafts, 1);
  // A struct that ends before the draft field: the default.
  transcribe_run_params short_params = drafts(5);
  // The memory still holds a 5, so a run that ignored struct_size would report five drafts and not
  // one.
  short_params.struct_size = 67;
  const std::vector<float> pcm = audio(4000);
  ASSERT_EQ(vr::run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), &short_params), 0);
  EXPECT_EQ(trace.drafts, 1);
  m.vr()->trace = nullptr;
}

// A verify pass commits the drafts that match, up to the first mismatch, and then the model's own
// next token. With k drafts that is between 1 and k + 1 tokens.
TEST_F(VrRun, VerifyPassesCommitTheAcceptedDrafts) {
  {
    // Every prediction is the pad, which is also the filler draft: all
    // eight drafts match and a pass commits nine tokens.
    CModel m(VrScript::all_pad);
    ASSERT_TRUE(m.ok());
    vr::Trace trace;
    m.vr()->trace = &trace;
    const transcribe_run_params p = drafts(8);
    ASSERT_EQ(run(m, audio(16000), &p).status, 0);
    // At least two passes are needed, so that the first one is not also the last, which may be cut
    // short by the end of the clip.
    ASSERT_GE(trace.committed.size(), 2u);
    EXPECT_EQ(trace.committed[0], 9);
    // Later passes may commit fewer tokens, but eight drafts and one token of the model's own are
    // the limit.
    for (int32_t n : trace.committed) EXPECT_LE(n, 9);
    m.vr()->trace = nullptr;
  }
  {
    // "Hello" is fed with pad drafts, the model says " world": one token.
    CModel m(VrScript::hello);
    ASSERT_TRUE(m.ok());
    vr::Trace trace;
    m.vr()->trace = &trace;
    const transcribe_run_params p = drafts(8);
    ASSERT_EQ(run(m, audio(16000), &p).text, "Hello world");
    ASSERT_EQ(trace.committed.size(), 1u);
    // The first pad draft already differs from " world", so no draft is accepted: 0 + 1 = 1.
    EXPECT_EQ(trace.committed[0], 1);
    m.vr()->trace = nullptr;
  }
}

// Drafts may change the number of passes but not the tokens. Plain decoding is the reference, and
// the raw text is compared so that trimming cannot hide a difference.
TEST_F(VrRun, DraftCountsAgreeWithPlainDecoding) {
  for (VrScript script : {VrScript::chain, VrScript::random}) {
    SCOPED_TRACE(static_cast<int>(script));
    CModel m(script);
    ASSERT_TRUE(m.ok());
    const std::vector<float> pcm = audio(24000);
    const transcribe_run_params plain = drafts(0);
    const Result ref = run(m, pcm, &plain);
    ASSERT_EQ(ref.status, 0);
    // The chain text is known in advance, so it is also checked against fixed letters. Otherwise
    // two runs that were wrong in the same way would pass.
    if (script == VrScript::chain) {
      // One letter per audio position after the prompt, cycling a..z.
      ASSERT_GE(ref.text.size(), 26u);
      EXPECT_EQ(ref.text.substr(0, 27), "abcdefghijklmnopqrstuvwxyza");
    }
    for (int32_t k : {1, 4, 8}) {
      SCOPED_TRACE(k);
      const transcribe_run_params p = drafts(k);
      const Result r = run(m, pcm, &p);
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.raw_text, ref.raw_text);
    }
  }
}

TEST_F(VrRun, DecoderCacheHoldsEveryVerifyWrite) {
  // These cases follow n_audio + k + 1 <= size, as a verify pass writes its fed token and all k
  // drafts. 2039 + 8 + 1 = 2048 still fits, while 2040 + 8 + 1 = 2049 needs the next size.
  struct Case {
    int n_audio;
    int k;
    int size;
  } cases[] = {{2047, 0, 2048}, {2048, 0, 4096}, {2039, 8, 2048}, {2040, 8, 4096}, {4095, 0, 4096}};
  for (const Case& c : cases) EXPECT_EQ(vr::offline_kv_size(c.n_audio, c.k), c.size) << c.n_audio << " " << c.k;

  // A clip of about 2100 audio tokens grows the session's cache, which
  // then stays for shorter clips.
  testkit::VoxtralRealtimeFixture f;
  // With pad predictions the filler drafts match, so the long clip is decoded in passes of up to
  // nine tokens.
  f.script = VrScript::all_pad;
  f.enc_window = 4;
  CModel m(testkit::voxtral_realtime_gguf(f));
  ASSERT_TRUE(m.ok());
  vr::Trace trace;
  m.vr()->trace = &trace;
  const transcribe_run_params p = drafts(8);
  // At 640 samples per audio token this is 2030 tokens. With about 32 + 41 of padding it comes to
  // some 2100, too many for 2048 rows.
  ASSERT_EQ(run(m, audio(640 * 2030), &p).status, 0);
  ASSERT_EQ(run(m, audio(8000), &p).status, 0);
  // The second clip alone would fit in 2048 rows. Its 4096 shows that the larger cache was kept.
  EXPECT_EQ(trace.kv_sizes, (std::vector<int32_t>{4096, 4096}));
  m.vr()->trace = nullptr;
}

TEST_F(VrRun, ClipBeyondThePositionCap) {
  CModel m(VrScript::hello, 90);
  ASSERT_TRUE(m.ok());
  testkit::LogCapture log;
  // 16000 samples: about 32 + 25 + 41 audio tokens, more than 89.
  const Result r = run(m, audio(16000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: clip needs")) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "> model max 90 (dec_max_position, ~2.9 h)")) << log.dump();
  EXPECT_EQ(r.text, "");
  // A clip that fits still runs.
  EXPECT_EQ(run(m, audio(1000)).text, "Hello world");
}

// Lets the first *left polls pass and then asks for an abort on each later one. Starting at 0 the
// first poll aborts; starting at 4 the fifth does, when the count reaches -1.
bool abort_after(void* user) {
  int* left = static_cast<int*>(user);
  return --*left < 0;
}

// A count of 0 stops the run at its first poll, and 4 lets it get further. In both cases the
// tokens decoded so far must be dropped, so text and segments are empty.
TEST_F(VrRun, AbortAtEntryAndWhileDecoding) {
  CModel m(VrScript::chain);
  ASSERT_TRUE(m.ok());
  vr::Session* s = m.vr();
  for (int32_t k : {0, 2}) {
    for (int calls : {0, 4}) {
      SCOPED_TRACE(testing::Message() << "k " << k << " calls " << calls);
      int left = calls;
      s->abort_callback = abort_after;
      // The callback counts down in this loop variable, so the pointer is only good until the end
      // of the iteration.
      s->abort_user_data = &left;
      const transcribe_run_params p = drafts(k);
      const Result r = run(m, audio(16000), &p);
      EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
      EXPECT_EQ(s->aborted, 1);
      EXPECT_EQ(r.text, "");
      EXPECT_TRUE(r.segments.empty());
    }
  }
  // The counter that the callback used is gone by now, so the callback has to be removed before
  // the session runs again. The abort flag is still 1 from the last run and is cleared with it.
  s->abort_callback = nullptr;
  s->aborted = 0;
  EXPECT_EQ(run(m, audio(16000)).status, 0);
}

// Each call has one bad argument and one good one, so the null pointer and the zero count are each
// refused for their own sake.
TEST_F(VrRun, MissingSamplesAreRefused) {
  CModel m(VrScript::hello);
  ASSERT_TRUE(m.ok());
  const std::vector<float> pcm = audio(100);
  EXPECT_EQ(transcribe_run(m.session, nullptr, 100, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(m.session, pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
