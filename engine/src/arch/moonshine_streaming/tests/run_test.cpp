// Streaming Moonshine offline runs through the C interface on scripted
// models, and the session stages they are made of: windowed encoding, the
// slice encoder's refusals, the generation budget, cache types and the
// agreement of hypotheses.
#include "ms_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/moonshine_scripted/moonshine_scripted.hpp"

#include <cstdlib>

namespace {

using namespace ms_test;
using testkit::MoonshineScript;
using testkit::MoonshineStreamingFixture;

// Drives single utterances through the C interface and also calls the stages beneath it directly
// on a session. Scripted models make the decoder's output predictable, so a test can choose the
// way a run stops: end token, generation budget, position cap or repetition guard. Models with
// random weights serve where only encoding or bookkeeping matters. The direct calls rely on
// session fields that a test sets by hand, and counters on the session and its trace show whether
// work was really done.
class MoonshineStreamingRun : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

TEST_F(MoonshineStreamingRun, ScriptedTextWithItsTokens) {
  Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kHelloWorld));
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(8000));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "Hello world");
  EXPECT_EQ(r.n_segments, 1);
  ASSERT_EQ(r.n_tokens, 2);
  transcribe_token t;
  transcribe_token_init(&t);
  // Index 1 is the second token. Its text keeps the leading space, so joining the pieces gives
  // "Hello world" without a separator.
  ASSERT_EQ(transcribe_result_token(m.session, 1, &t), 0);
  EXPECT_EQ(t.id, testkit::kMoonshineWorld);
  EXPECT_STREQ(t.text, " world");
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_result_segment(m.session, 0, &seg), 0);
  EXPECT_EQ(seg.n_tokens, 2);
  // A length that is no multiple of the frame is padded.
  EXPECT_EQ(run(m, audio(8001)).text, "Hello world");
}

TEST_F(MoonshineStreamingRun, StopsAndTheirStatuses) {
  {
    Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kEosFirst));
    ASSERT_TRUE(m.ok());
    const Result r = run(m, audio(4000));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "");
    // An immediate end token is a success with nothing said, so no empty segment is produced.
    EXPECT_EQ(r.n_segments, 0);
  }
  {
    testkit::LogCapture log;
    Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kEndlessChain));
    ASSERT_TRUE(m.ok());
    // 100 encoder frames: a budget of 4 x 80 x 100 x 13 / 32000 + 24 = 37 positions.
    const Result r = run(m, audio(320 * 100));
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // Truncation is an error status, yet the text decoded up to position 37 stays readable.
    EXPECT_EQ(r.text, testkit::moonshine_script_text(MoonshineScript::kEndlessChain, 37));
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "output truncated at 37 tokens — decode reached the generation budget (37)"))
        << log.dump();
  }
  {
    MoonshineStreamingFixture f = testkit::moonshine_streaming_script_fixture();
    // Long input frames: 10 encoder frames give a budget above 30 positions.
    f.positions = 30;
    // An encoder frame is 3200 samples here, so 10 frames give 32000 x 13 / 32000 + 24 = 37
    // positions. The cap of 30 is lower, and the warning has to name it instead of the budget.
    f.frame_len = 800;
    testkit::LogCapture log;
    Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kEndlessChain, f));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(run(m, audio(3200 * 10)).status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "reached the position cap (30)")) << log.dump();
  }
  {
    // 400 frames give a budget of 76, enough for the guard to see the cycle.
    MoonshineStreamingFixture f = testkit::moonshine_streaming_script_fixture();
    // The fixture's usual 256 positions would refuse 400 frames as too long before any decoding.
    f.positions = 512;
    testkit::LogCapture log;
    Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kFiveCycle, f));
    ASSERT_TRUE(m.ok());
    const Result r = run(m, audio(320 * 400));
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_REPETITION);
    EXPECT_FALSE(r.text.empty());
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "moonshine_streaming run: output began repeating")) << log.dump();
  }
}

TEST_F(MoonshineStreamingRun, InputAboveTheFrameLimitIsRefusedBeforeEncoding) {
  testkit::LogCapture log;
  Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kHelloWorld));
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(320 * 257));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "moonshine_streaming run: input too long - 257 encoder frames exceed the model's 256-frame limit "
                      "(5.1 s)"))
      << log.dump();
  // A zero encode time shows that the length check came before the encoder.
  EXPECT_EQ(m.ms()->encode_us, 0);
  // The limit itself is allowed, 256 frames or 5.12 s, and the session is still usable after the
  // refusal.
  EXPECT_EQ(run(m, audio(320 * 256)).status, 0);
}

TEST_F(MoonshineStreamingRun, WindowedEncodingGivesTheWholeEncode) {
  Loaded m(testkit::moonshine_streaming_gguf());
  ASSERT_TRUE(m.ok());
  auto& s = *m.ms();
  const std::vector<float> pcm = audio(320 * 200);
  std::vector<float> whole, windowed;
  int T = 0;
  int Tw = 0;
  // The reference: all 200 frames encoded in one pass.
  ASSERT_EQ(mss::encode_window(s, *m.msm(), pcm.data(), static_cast<int>(pcm.size()), false, whole, T), 0);
  // Zero, text that is no number and an excessive value are all ignored in favour of the default
  // window. Since 200 frames fit into it, the output must match the reference exactly.
  for (const char* value : {"0", "abc", "2000000"}) {
    setenv("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW", value, 1);
    std::vector<float> out;
    int n = 0;
    ASSERT_EQ(mss::encode_windowed(s, *m.msm(), pcm.data(), static_cast<int>(pcm.size()), false, out, n), 0);
    EXPECT_EQ(out, whole) << value;  // 1024-frame windows: one encode
  }
  // With 64 frames to a window, 200 frames need several encodes whose outputs are joined.
  setenv("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW", "64", 1);
  ASSERT_EQ(mss::encode_windowed(s, *m.msm(), pcm.data(), static_cast<int>(pcm.size()), false, windowed, Tw), 0);
  // The variable belongs to the whole process and would otherwise alter later tests.
  unsetenv("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW");
  EXPECT_EQ(Tw, T);
  // Sizes must match before the loop below indexes both vectors with one counter.
  ASSERT_EQ(windowed.size(), whole.size());
  // Every window carries the layers' context, so the frames agree (up to
  // the convolutions' zero padding at a window's left edge, which the
  // embedder context frames absorb).
  double worst = 0;
  for (size_t i = 0; i < whole.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(whole[i] - windowed[i])));
  // A small tolerance replaces exact equality because the windows are computed as separate graphs.
  EXPECT_LT(worst, 1e-3);
}

TEST_F(MoonshineStreamingRun, SliceRefusalsAndBudgets) {
  Loaded m(testkit::moonshine_streaming_gguf());
  ASSERT_TRUE(m.ok());
  auto& s = *m.ms();
  s.samples_per_frame = 320;
  s.pcm = audio(320 * 10);
  // The buffer holds absolute frames 8 up to but not including 18, as if the first eight had been
  // trimmed. No stream was started, so the fields that flush reads are filled in by hand.
  s.pcm_start = 320 * 8;
  s.cross_k_host.assign(1, {});
  s.cross_v_host.assign(1, {});
  testkit::LogCapture log;
  // The slice reaches four frames back from its start: 10 - 4 = 6, or sample 1920, which lies
  // before the first kept sample 2560.
  EXPECT_EQ(mss::flush(s, *m.msm(), 10, 14, 12, 13), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=1920, pcm_start=2560)"))
      << log.dump();
  // Starting at 12 reaches back to frame 8, which is just available, but an end of 19 goes past
  // the buffer's end at 18.
  EXPECT_EQ(mss::flush(s, *m.msm(), 12, 19, 12, 13), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s.encode_us, 0);
  EXPECT_EQ(mss::flush(s, *m.msm(), 12, 18, 12, 13), 0);
  // The last argument becomes the new committed position once the flush succeeds.
  EXPECT_EQ(s.committed_frames, 13);

  mss::Hparams hp = m.msm()->hparams;
  EXPECT_EQ(mss::generation_budget(hp, 100), 37);
  // hp is a copy, so lowering the cap leaves the model untouched. The budget is then the smaller
  // of 37 and 30.
  hp.max_position_embeddings = 30;
  EXPECT_EQ(mss::generation_budget(hp, 100), 30);
}

TEST_F(MoonshineStreamingRun, CacheTypesAndReuse) {
  for (int kv : {0, 1, 2}) {
    Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kHelloWorld), TRANSCRIBE_BACKEND_CPU, kv);
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(run(m, audio(8000)).status, 0);
    // Request 2 selects F16; 0 and 1 both end up as F32.
    EXPECT_EQ(m.ms()->cache.self_k->type, kv == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32) << kv;
    ASSERT_EQ(run(m, audio(8000, 0.2f)).status, 0);
    // A second input of equal length reuses the cache although its content differs. The longer
    // input that follows forces a second build.
    EXPECT_EQ(m.trace.cache_builds, 1);
    ASSERT_EQ(run(m, audio(12000)).status, 0);
    EXPECT_EQ(m.trace.cache_builds, 2);
  }
}

TEST_F(MoonshineStreamingRun, AgreementCounts) {
  Loaded m(testkit::moonshine_streaming_gguf());
  ASSERT_TRUE(m.ok());
  auto& s = *m.ms();
  // With 1, a single hypothesis is enough and all its tokens agree at once. The call leaves no
  // history behind, or the zeros below would not hold.
  s.agreement = 1;
  EXPECT_EQ(mss::agreed_prefix(s, {1, 2, 3}), 3);
  // With 0, three successive hypotheses must agree. The third call compares {1,2,3}, {1,2,4} and
  // {1,2,4,5}, which share 2 tokens. The fourth drops the oldest, and the remaining three share 3.
  s.agreement = 0;
  EXPECT_EQ(mss::agreed_prefix(s, {1, 2, 3}), 0);
  EXPECT_EQ(mss::agreed_prefix(s, {1, 2, 4}), 0);
  EXPECT_EQ(mss::agreed_prefix(s, {1, 2, 4, 5}), 2);
  EXPECT_EQ(mss::agreed_prefix(s, {1, 2, 4, 5}), 3);
}

TEST_F(MoonshineStreamingRun, AbortBeforeEncoding) {
  Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kHelloWorld));
  ASSERT_TRUE(m.ok());
  // The callback asks to stop from its first call, so the run must end with the abort status and
  // leave no segments.
  m.session->abort_callback = [](void*) { return true; };
  EXPECT_EQ(run(m, audio(8000)).status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(transcribe_result_n_segments(m.session), 0);
}

}  // namespace
