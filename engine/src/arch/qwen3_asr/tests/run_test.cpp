// Qwen3-ASR runs through the C interface on scripted models (CPU): the main
// road with detected and given languages, end-of-stream first, the
// repetition guard, the budget checks, the cache's reuse, abort and bad
// arguments.
#include "qwen3_test_util.hpp"

#include "kit/engine/log_capture.hpp"

namespace {

using namespace qwen3_test;
using testkit::Qwen3AsrScript;

class Qwen3Run : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

TEST_F(Qwen3Run, DetectedLanguageAndTranscript) {
  testkit::LogCapture log;
  ScriptedModel m(Qwen3AsrScript::kHelloWorld);
  ASSERT_TRUE(m.ok()) << log.dump();
  const std::vector<float> pcm = audio(16000);
  const Result r = run(m, pcm);
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.text, "hello world");
  EXPECT_EQ(r.raw_text, "language English<asr_text>hello world");
  EXPECT_EQ(r.language, "en");
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.segments, std::vector<std::string>{"hello world"});
  EXPECT_EQ(r.times, (std::vector<std::pair<int64_t, int64_t>>{{0, 1000}}));
  EXPECT_EQ(m.qwen()->valid, 1);
  EXPECT_EQ(m.qwen()->audio_embd.size(), 13u * 32u);  // 100 frames in 13 chunks of one token

  // With the language given, the hint ends in the marker and the model
  // writes the transcript alone.
  const transcribe_run_params p = run_params("en");
  const Result hinted = run(m, audio(24000), &p);
  ASSERT_EQ(hinted.status, 0) << log.dump();
  EXPECT_EQ(hinted.text, "hello world");
  EXPECT_EQ(hinted.raw_text, "hello world");
  EXPECT_EQ(hinted.language, "");
  EXPECT_EQ(hinted.times, (std::vector<std::pair<int64_t, int64_t>>{{0, 1500}}));
}

TEST_F(Qwen3Run, EndAtOnceGivesOneEmptySegment) {
  ScriptedModel m(Qwen3AsrScript::kEosFirst);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(8000));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.raw_text, "");
  EXPECT_EQ(r.segments, std::vector<std::string>{""});
  EXPECT_EQ(m.qwen()->valid, 1);
}

TEST_F(Qwen3Run, LongChainEndsOnItsOwn) {
  ScriptedModel m(Qwen3AsrScript::kLongChain);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(8000));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, testkit::qwen3_asr_script_text(Qwen3AsrScript::kLongChain));
}

TEST_F(Qwen3Run, RepeatingOutputStopsWithOneCopyKept) {
  testkit::LogCapture log;
  ScriptedModel m(Qwen3AsrScript::kForever);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(8000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_REPETITION);
  EXPECT_EQ(r.text, "x");
  EXPECT_EQ(m.qwen()->truncated, 1);
  EXPECT_EQ(m.qwen()->repetition, 1);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "qwen3_asr run: output began repeating a 1-token block")) << log.dump();
}

TEST_F(Qwen3Run, RepeatsOfALongBlockAreDroppedAtTheBudgetStop) {
  testkit::LogCapture log;
  ScriptedModel m(Qwen3AsrScript::kCycle70);
  ASSERT_TRUE(m.ok()) << log.dump();
  const Result r = run(m, audio(8000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(r.text, testkit::qwen3_asr_script_text(Qwen3AsrScript::kCycle70, 116));
  EXPECT_EQ(m.qwen()->repetition, 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "qwen3_asr run: output truncated at 256 tokens — decode reached the "
                                           "generation budget before end-of-stream"))
      << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN,
                      "qwen3_asr run: dropped 140 tokens of a repeating 70-token block at the budget stop"))
      << log.dump();
}

TEST_F(Qwen3Run, AudioBeyondTheContextIsRefusedBeforeBackendWork) {
  testkit::LogCapture log;
  ScriptedModel m(Qwen3AsrScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(16000 * 20));  // 250 audio tokens: 250 + 271 > 512
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "qwen3_asr run: input too long — 250 audio + 15 prompt tokens leave no room for output within "
                      "the 512-token context (need 521)."))
      << log.dump();
  EXPECT_EQ(m.qwen()->valid, 0);
  // The C interface releases the scheduler after any run, so only the hook
  // itself, on a fresh session, shows that nothing reached the backend.
  {
    testkit::TempFolder dir;
    ModelPtr model;
    ASSERT_EQ(load_file(testkit::qwen3_asr_scripted_gguf(Qwen3AsrScript::kHelloWorld), dir, model), 0);
    SessionPtr session = open_session(model.get());
    QwenAsrSession* s = as_qwen(session);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->sched, nullptr);
    const ggml_tensor* k = s->kv.k;
    const int32_t n_ctx = s->kv.n_ctx;
    const std::vector<float> pcm = audio(16000 * 20);
    EXPECT_EQ(transcribe::qwen3_asr::run(session.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr),
              TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(s->sched, nullptr);
    EXPECT_EQ(s->kv.k, k);
    EXPECT_EQ(s->kv.n_ctx, n_ctx);
    EXPECT_EQ(s->kv.n_filled, 0);
  }

  // A session limit lowers every budget.
  ScriptedModel limited(testkit::qwen3_asr_scripted_gguf(Qwen3AsrScript::kHelloWorld), TRANSCRIBE_BACKEND_CPU, 0,
                        280);
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(run(limited, audio(16000)).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "13 audio + 15 prompt tokens leave no room for output within the "
                                            "280-token context (need 284)"))
      << log.dump();
  EXPECT_EQ(run(limited, audio(4000)).status, 0);  // 4 audio tokens fit
}

TEST_F(Qwen3Run, ContextBeyondTheBudgetIsCut) {
  testkit::LogCapture log;
  ScriptedModel m(Qwen3AsrScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  transcribe_run_params p = run_params();
  const std::string long_prompt(400, 'a');
  p.prompt = long_prompt.c_str();
  const Result r = run(m, audio(16000), &p);
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.text, "hello world");
  // 512 - 13 audio - 271 leaves 228 context tokens.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "qwen3_asr run: kept the last 228 of 400 context tokens")) << log.dump();
}

TEST_F(Qwen3Run, CacheIsReusedAndGrownOnlyWhenNeeded) {
  testkit::Qwen3AsrFixture f;
  f.positions = 4096;
  ScriptedModel m(testkit::qwen3_asr_scripted_gguf(Qwen3AsrScript::kHelloWorld, f));
  ASSERT_TRUE(m.ok());
  QwenAsrSession* s = m.qwen();
  const ggml_backend_buffer_t first = s->kv.buffer;
  ASSERT_EQ(run(m, audio(16000 * 3)).status, 0);
  EXPECT_EQ(s->kv.buffer, first);
  EXPECT_EQ(s->kv.n_ctx, 2048);
  // 1125 audio tokens: prompt and budget need more than 2048 positions.
  ASSERT_EQ(run(m, audio(16000 * 90)).status, 0);
  EXPECT_EQ(s->kv.n_ctx, 4096);
  const ggml_backend_buffer_t grown = s->kv.buffer;
  const Result shorter = run(m, audio(16000));
  ASSERT_EQ(shorter.status, 0);
  EXPECT_EQ(shorter.text, "hello world");
  EXPECT_EQ(s->kv.buffer, grown);
  EXPECT_EQ(s->kv.n_ctx, 4096);
}

bool abort_after(void* user) {
  int* left = static_cast<int*>(user);
  return --*left < 0;
}

TEST_F(Qwen3Run, AbortAtEntryAndDuringDecoding) {
  ScriptedModel m(Qwen3AsrScript::kForever);
  ASSERT_TRUE(m.ok());
  QwenAsrSession* s = m.qwen();
  for (int calls : {0, 5}) {
    SCOPED_TRACE(calls);
    int left = calls;
    s->abort_callback = abort_after;
    s->abort_user_data = &left;
    const Result r = run(m, audio(8000));
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(s->aborted, 1);
    EXPECT_EQ(s->valid, 0);
    EXPECT_EQ(r.text, "");
  }
  s->abort_callback = nullptr;
}

TEST_F(Qwen3Run, MissingSamplesAreRefused) {
  ScriptedModel m(Qwen3AsrScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  const std::vector<float> pcm = audio(100);
  EXPECT_EQ(transcribe_run(m.session, nullptr, 100, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(m.session, pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::qwen3_asr::run(m.session, nullptr, 100, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::qwen3_asr::run(m.session, pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  const transcribe_run_params p = run_params("fil");  // listed by the model, rendered from the table
  EXPECT_EQ(run(m, audio(8000), &p).status, 0);
}

}  // namespace
