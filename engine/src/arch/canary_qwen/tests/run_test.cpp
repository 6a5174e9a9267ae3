// Canary-Qwen runs through the C interface on scripted models (CPU): the
// main road, end-of-stream first, the repetition guard, the budget, the
// context limit, the cache's growth and reuse, abort and the profiling
// lines.
#include "cq_test_util.hpp"

#include "kit/engine/log_capture.hpp"

namespace {

using namespace cq_test;
using namespace transcribe::canary_qwen;

class CqRun : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
  std::unique_ptr<ScriptedModel> slot;
};

TEST_F(CqRun, TranscribesTheScriptedText) {
  testkit::LogCapture log;
  ScriptedModel& m = scripted(slot, CanaryQwenScript::kHelloWorld);
  ASSERT_TRUE(m.ok()) << log.dump();
  CanaryQwenTrace trace;
  // The session keeps a plain pointer to this local, so runs that follow must happen while the
  // trace is in scope.
  as_cq(m)->trace = &trace;
  const Result r = run(m, audio(24000));
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.text, "hello world");
  EXPECT_EQ(r.raw_text, "hello world");
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.segments, std::vector<std::string>{"hello world"});
  // One segment spans the whole clip: 24000 samples at 16 per millisecond give 1500 ms.
  EXPECT_EQ(r.times, (std::vector<std::pair<int64_t, int64_t>>{{0, 1500}}));
  EXPECT_EQ(as_cq(m)->valid, 1);
  EXPECT_EQ(trace.prompt_len, prompt_length(*model_of(m), 24000));
  EXPECT_EQ(trace.window, 1024);
  // The prompt, the two words and the end token fill the cache.
  EXPECT_EQ(as_cq(m)->kv.n_past, trace.prompt_len + 2);

  // Run options are not read: a language changes nothing.
  const transcribe_run_params p = run_params("de");
  EXPECT_EQ(run(m, audio(8000), &p).text, "hello world");
}

TEST_F(CqRun, StopsByEndTokenGuardAndBudget) {
  // A null text or warning switches that comparison off for the case; the status is compared for
  // every case.
  struct Case {
    CanaryQwenScript script;
    transcribe_status status;
    const char* text;  // null: not compared
    const char* warning;
  };
  // The endless script is cut back to one copy of the repeated block, so its text is a single "x"
  // although more tokens were produced before the guard fired. The twelve different letters must
  // not set the guard off.
  const Case cases[] = {
      {CanaryQwenScript::kEosFirst, 0, "", nullptr},
      {CanaryQwenScript::kTwelve, 0, "ABCDEFGHIJKL", nullptr},
      {CanaryQwenScript::kForever, TRANSCRIBE_ERR_OUTPUT_REPETITION, "x",
       "canary_qwen run: output began repeating a 1-token block"},
      {CanaryQwenScript::kNoEos, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, nullptr,
       "canary_qwen run: output truncated at 256 tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.script));
    testkit::LogCapture log;
    // The script is part of the model, so each case builds its own.
    ScriptedModel& m = scripted(slot, c.script);
    ASSERT_TRUE(m.ok()) << log.dump();
    CanaryQwenTrace trace;
    as_cq(m)->trace = &trace;
    const Result r = run(m, audio(16000));
    EXPECT_EQ(r.status, c.status) << log.dump();
    if (c.text != nullptr) { EXPECT_EQ(r.text, c.text); }
    // The result counts as valid even when the status is an error: repetition and truncation still
    // hand over the text gathered so far.
    EXPECT_EQ(as_cq(m)->valid, 1);
    // An empty transcript also yields one segment, as the end-of-stream-first case shows.
    EXPECT_EQ(r.segments.size(), 1u);
    // One second of audio: twelve tokens a second stays under the floor.
    EXPECT_EQ(trace.budget, 256);
    if (c.warning != nullptr) { EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, c.warning)) << log.dump(); }
    if (c.script == CanaryQwenScript::kNoEos) {
      EXPECT_EQ(as_cq(m)->truncated, 1);
      EXPECT_FALSE(r.text.empty());
      // Compares against the script's text of equal length, so the check does not depend on how
      // many characters the budget allows.
      EXPECT_EQ(r.text, testkit::canary_qwen_script_text(c.script, static_cast<int>(r.text.size())));
    }
  }
}

TEST_F(CqRun, ContextLimitRefusesLongAudioAndKeepsTheCache) {
  testkit::LogCapture log;
  CanaryQwenFixture f;
  f.positions = 320;
  // The session's n_ctx of 0 leaves max_position_embeddings as the limit.
  ScriptedModel& m = scripted(slot, CanaryQwenScript::kHelloWorld, f, 0);
  ASSERT_TRUE(m.ok());
  const int short_prompt = prompt_length(*model_of(m), 8000);
  // Guards the test's own numbers: the short prompt must fit in 320 - 256 = 64 tokens, or the run
  // below would be refused for the wrong reason.
  ASSERT_LE(short_prompt + 256, 320);
  EXPECT_EQ(run(m, audio(8000)).status, 0) << log.dump();
  CanaryQwenSession* s = as_cq(m);
  // Pointer, size and fill level are noted after a good run, so that the refused run can be shown
  // to leave the cache alone.
  const ggml_tensor* k = s->kv.k;
  const int n_ctx = s->kv.n_ctx;
  const int n_past = s->kv.n_past;

  const int long_prompt = prompt_length(*model_of(m), 48000);
  ASSERT_GT(long_prompt + 256, 320);
  const Result r = run(m, audio(48000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(s->valid, 0);
  // The prompt is prefix, audio and suffix, so taking the two fixed parts away leaves the audio
  // tokens that the message reports.
  const int T_audio =
      long_prompt - static_cast<int>(model_of(m)->prefix_ids.size() + model_of(m)->suffix_ids.size());
  char message[400];
  std::snprintf(message, sizeof message,
                "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "320-token context (need %d).",
                T_audio, long_prompt - T_audio, long_prompt + 256);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, message)) << log.dump();
  // The refusal has to come before the cache is cleared or grown; otherwise one of these three
  // values would differ.
  EXPECT_EQ(s->kv.k, k);
  EXPECT_EQ(s->kv.n_ctx, n_ctx);
  EXPECT_EQ(s->kv.n_past, n_past);

  // A session limit below the model's takes its place.
  std::unique_ptr<ScriptedModel> tight;
  // One token short of the short_prompt + 256 that the run needs, so this checks the exact edge of
  // the limit on audio that passed under the model's own limit.
  ScriptedModel& t = scripted(tight, CanaryQwenScript::kHelloWorld, f, short_prompt + 255);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(run(t, audio(8000)).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

TEST_F(CqRun, CacheGrowsForLongAudioAndIsReusedCleared) {
  testkit::LogCapture log;
  CanaryQwenFixture f;
  f.positions = 8192;
  ScriptedModel& m = scripted(slot, CanaryQwenScript::kHelloWorld, f);
  ASSERT_TRUE(m.ok());
  CanaryQwenSession* s = as_cq(m);
  // This is the size before the first run, so growth below is measured from a known start.
  EXPECT_EQ(s->kv.n_ctx, 2048);
  // 150 s: about 1900 audio frames and a budget of 1800 tokens.
  const Result big = run(m, audio(150 * 16000));
  ASSERT_EQ(big.status, 0) << log.dump();
  EXPECT_EQ(big.text, "hello world");
  // Twelve tokens a second for 150 s make the 1800. With about 1900 prompt tokens the run needs
  // some 3700 places, more than 2048, and 4096 holds them while staying under the 8192 positions
  // of the model.
  EXPECT_EQ(s->kv.n_ctx, 4096);
  const ggml_tensor* k = s->kv.k;
  const Result small = run(m, audio(16000));
  ASSERT_EQ(small.status, 0);
  EXPECT_EQ(small.text, "hello world");
  // The short run keeps the large cache: neither the tensor nor its size changes.
  EXPECT_EQ(s->kv.k, k);
  EXPECT_EQ(s->kv.n_ctx, 4096);
  // The count starts again from the short prompt, not from the long run. The prefill already
  // yields the first word; feeding the two words back adds two places, and the end token is not
  // fed.
  EXPECT_EQ(s->kv.n_past, prompt_length(*model_of(m), 16000) + 2);
}

// Asks for an abort at the first poll; the user pointer is not needed.
bool abort_now(void*) { return true; }

TEST_F(CqRun, AbortAndRefusedInputs) {
  ScriptedModel& m = scripted(slot, CanaryQwenScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  CanaryQwenSession* s = as_cq(m);
  s->abort_callback = abort_now;
  const Result r = run(m, audio(8000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(s->aborted, 1);
  EXPECT_EQ(s->valid, 0);
  // Without this reset the last run of the test would be aborted as well.
  s->abort_callback = nullptr;
  const std::vector<float> pcm = audio(8000);
  // The two refusals are tested apart: a null pointer with a positive count, then real samples
  // with a count of zero.
  EXPECT_EQ(run(m.session, nullptr, 100, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(run(m.session, pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // A normal run at the end shows that neither the abort nor the refusals leave the session
  // unusable.
  EXPECT_EQ(run(m, pcm).text, "hello world");
}

TEST_F(CqRun, ProfilingLinesWhenAsked) {
  testkit::LogCapture log;
  ScriptedModel& m = scripted(slot, CanaryQwenScript::kTwelve);
  ASSERT_TRUE(m.ok());
  setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
  const Result r = run(m, audio(16000));
  // The switch is cleared before the first assertion, so a failing check cannot leave it on for
  // later tests in this process.
  unsetenv("TRANSCRIBE_PERF_DEBUG");
  ASSERT_EQ(r.status, 0);
  // The graph is reported once per run, not once per step.
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_DEBUG, "[profile_decode] step graph: n_nodes="), 1u) << log.dump();
  const size_t ops = log.count(TRANSCRIBE_LOG_DEBUG, "[profile_decode]   op ");
  EXPECT_GE(ops, 1u);
  // At most twelve operation lines are accepted, however many kinds of operation the graph holds.
  EXPECT_LE(ops, 12u);
  // Twelve letters and the end token: twelve steps after the prefill.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "max_n_kv=1024 steps=12 use_flash=1")) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "[profile_decode] prefill_compute="));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step compute ms: mean="));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean="));
  // Without the switch the run is silent about it.
  testkit::LogCapture quiet;
  // The same model runs again with the switch gone, so the variable must be read for each run and
  // not kept from the earlier one.
  ASSERT_EQ(run(m, audio(16000)).status, 0);
  EXPECT_EQ(quiet.count(TRANSCRIBE_LOG_DEBUG, "[profile_decode]"), 0u);
}

}  // namespace
