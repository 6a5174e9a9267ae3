// Moonshine runs through the C interface on scripted models (CPU): the
// main road, end-of-stream first, the position cap, the repetition guard,
// too short an input, the cache's type and reuse, abort, and the step-graph
// path against the rebuilt one.
#include "run_fixture.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/moonshine_gguf.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace moonshine_run_test;
using testkit::MoonshineScript;
using transcribe::moonshine::DecodePath;

// Runs scripted models on the processor and checks status, text, log lines and session flags for
// each way a decode can end. Every case loads its own model, and the scripts fix the tokens, so
// the expected texts are known beforehand. Where the way to the result matters, the trace tells
// which decode path ran and how often the cache was built.
class MoonshineRun : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

TEST_F(MoonshineRun, HelloWorld) {
  testkit::LogCapture log;
  ScriptedModel m(MoonshineScript::kHelloWorld);
  ASSERT_TRUE(m.ok()) << log.dump();
  const Result r = run(m, audio(8000));
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.text, "Hello world");
  EXPECT_EQ(r.raw_text, "Hello world");
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.segments, std::vector<std::string>{"Hello world"});
  EXPECT_GT(r.timings.encode_ms, 0.0f);
  EXPECT_GT(r.timings.decode_ms, 0.0f);
  EXPECT_GT(r.timings.load_ms, 0.0f);
  // Without forced choices the processor rebuilds its graph for each decode; the step-graph case
  // at the end relies on this as its reference.
  EXPECT_EQ(m.trace.path, DecodePath::kRebuilt);
}

TEST_F(MoonshineRun, EndOfStreamFirstLeavesAnEmptyResult) {
  ScriptedModel m(MoonshineScript::kEosFirst);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(4000));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.segments.empty());
  // An empty transcript is a success by status, yet the session does not count it as a valid
  // result.
  EXPECT_EQ(m.session->valid, 0);
}

TEST_F(MoonshineRun, EndlessOutputStopsAtThePositionCap) {
  testkit::LogCapture log;
  ScriptedModel m(MoonshineScript::kEndlessChain);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(4000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  // The text up to the cap is kept in spite of the error status, and it must equal the script's
  // first 128 tokens.
  EXPECT_EQ(r.text, testkit::moonshine_script_text(MoonshineScript::kEndlessChain, 128));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "moonshine run: output truncated at 128 tokens — decode reached the "
                                           "position cap (128) before end-of-stream"))
      << log.dump();
  // The cap and the repetition guard are separate stops, so a run cut by the cap must not report a
  // repeat as well.
  EXPECT_FALSE(log.has(-1, "repeating")) << log.dump();
}

TEST_F(MoonshineRun, RepeatingBlockStopsWithTheRepeatsDropped) {
  testkit::LogCapture log;
  ScriptedModel m(MoonshineScript::kFiveCycle);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(4000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_REPETITION);
  // One block of five tokens survives; the repeats that made the guard act are taken out of the
  // text.
  EXPECT_EQ(r.text, "12345");
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN,
                      "moonshine run: output began repeating a 5-token block; decode stopped with the repeats dropped "
                      "(5 tokens kept)"))
      << log.dump();
  EXPECT_FALSE(log.has(-1, "truncated at")) << log.dump();
  // A repetition stop sets both flags: truncated says that the output was cut, repetition says
  // why.
  EXPECT_EQ(m.session->truncated, 1);
  EXPECT_EQ(m.session->repetition, 1);
}

TEST_F(MoonshineRun, InputShorterThanOneFrameIsTooShort) {
  testkit::LogCapture log;
  ScriptedModel m(MoonshineScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  // Kernels (8, 3, 3), strides (4, 2, 2): 20 samples give 4, then 1 frame.
  const Result r = run(m, audio(20));
  // The third kernel needs 3 frames and finds 1, so no encoder frame comes out. The shortest input
  // that gives one is 32 samples: 7, then 3, then 1.
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=20 produces T_enc<=0)"));
  // The session stays usable.
  EXPECT_EQ(run(m, audio(4000)).text, "Hello world");
}

TEST_F(MoonshineRun, CacheTypeFollowsTheSessionsKvType) {
  const testkit::GgufBuilder b = testkit::moonshine_scripted_gguf(MoonshineScript::kHelloWorld);
  // On the processor, 0 and 1 both lead to a 32-bit cache, and only 2 gives the 16-bit one.
  for (const auto& [kv_type, want] : {std::pair{0, GGML_TYPE_F32}, {1, GGML_TYPE_F32}, {2, GGML_TYPE_F16}}) {
    SCOPED_TRACE(kv_type);
    ScriptedModel m(b, TRANSCRIBE_BACKEND_CPU, kv_type);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(run(m, audio(4000)).text, "Hello world");
    // The cache is looked at after the run, and its pointer is asserted because the next lines
    // read through it.
    ASSERT_NE(m.moonshine()->cache.self_k, nullptr);
    EXPECT_EQ(m.moonshine()->cache.self_k->type, want);
    EXPECT_EQ(m.moonshine()->cache.cross_v->type, want);
  }
}

TEST_F(MoonshineRun, CacheIsReusedWhileTheEncoderLengthStays) {
  ScriptedModel m(MoonshineScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(run(m, audio(4000)).text, "Hello world");
  // Other audio of the same length: 4000 samples give 249 encoder frames both times, so the cache
  // fits and is kept. The 6000 samples below give 374 and force a second build.
  EXPECT_EQ(run(m, audio(4000, 0.09f)).text, "Hello world");
  EXPECT_EQ(m.trace.cache_builds, 1);
  EXPECT_EQ(run(m, audio(6000)).text, "Hello world");
  EXPECT_EQ(m.trace.cache_builds, 2);
  EXPECT_EQ(m.moonshine()->cache.cross_len, m.moonshine()->T);
}

// Answers false to the first limit questions and true from then on. With limit 0 the first
// question already aborts; with limit 10 the eleventh does.
struct AbortAfter {
  int calls = 0;
  int limit = 0;
  static bool ask(void* user) {
    auto* a = static_cast<AbortAfter*>(user);
    return ++a->calls > a->limit;
  }
};

TEST_F(MoonshineRun, AbortBeforeTheEncoderAndWhileDecoding) {
  ScriptedModel m(MoonshineScript::kEndlessChain);
  ASSERT_TRUE(m.ok());
  // The endless script keeps the decode going long enough for the eleventh question to be asked; a
  // short transcript might end before it.
  for (int limit : {0, 10}) {
    SCOPED_TRACE(limit);
    AbortAfter a;
    a.limit = limit;
    m.session->abort_callback = &AbortAfter::ask;
    m.session->abort_user_data = &a;
    const Result r = run(m, audio(4000));
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(m.session->aborted, 1);
    // An abort drops the text decoded so far, unlike the cap and the repetition guard, which keep
    // theirs.
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(r.segments.empty());
  }
  // The user data points at a loop variable that is gone by now, so the callback is taken off the
  // session.
  m.session->abort_callback = nullptr;
}

TEST_F(MoonshineRun, StepGraphPathGivesTheRebuiltPathsTokens) {
  testkit::MoonshineFixture random = testkit::moonshine_script_fixture();
  random.positions = 64;
  const std::vector<std::pair<const char*, testkit::GgufBuilder>> files = {
      {"hello", testkit::moonshine_scripted_gguf(MoonshineScript::kHelloWorld)},
      {"cycle", testkit::moonshine_scripted_gguf(MoonshineScript::kFiveCycle)},
      {"random", testkit::moonshine_gguf(random)},
  };
  for (const auto& [what, b] : files) {
    SCOPED_TRACE(what);
    // Each path gets its own model and session, so neither can lean on the other's cache or trace.
    ScriptedModel rebuilt(b);
    ScriptedModel step(b);
    ASSERT_TRUE(rebuilt.ok() && step.ok());
    step.trace.force_gpu_choices = true;
    const std::vector<float> pcm = audio(5000);
    const Result want = run(rebuilt, pcm);
    const Result got = run(step, pcm);
    // Equal texts prove something only if the two runs really took different paths, hence the
    // check of both traces.
    EXPECT_EQ(rebuilt.trace.path, DecodePath::kRebuilt);
    EXPECT_EQ(step.trace.path, DecodePath::kStepGraph);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.raw_text, want.raw_text);
  }
}

}  // namespace
