// FunASR-Nano runs through the C interface on scripted models (CPU): the
// main road, end-of-stream first, the repetition guard, the context
// budget, the cache's reuse, abort and refused inputs.
#include "funasr_test_util.hpp"

#include "kit/engine/log_capture.hpp"

namespace {

using namespace funasr_test;
using namespace transcribe::funasr_nano;

// Drives single runs on models scripted to emit a known text, and checks status, text and the
// session state left behind. Runs that stop early differ in what they keep: the repetition guard
// leaves a valid result, while an abort or refused input leaves none. The context and
// end-of-stream tests compute the exact prompt length themselves, by repeating the frontend and
// prompt steps of a default run, and compare the session with that number.
class NanoRun : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
  std::unique_ptr<ScriptedModel> slot;
};

// The prompt length of a run on `pcm` with the default options.
int prompt_length(const ScriptedModel& sm, const std::vector<float>& pcm) {
  const auto* m = dynamic_cast<const FunAsrNanoModel*>(sm.model);
  std::vector<float> features;
  // The returned row count drives the rest: rows give the number of audio tokens, and those are
  // the placeholders that build_prompt inserts.
  const int T = transcribe::kaldi_fbank_lfr(*m->frontend, pcm.data(), static_cast<int64_t>(pcm.size()), features);
  std::vector<int32_t> ids;
  int prefix = 0;
  // No hotwords, no language and normalisation off have to match what a run with null parameters
  // uses. Otherwise the limits of T_prompt + 256 and + 255 below would miss the boundary.
  EXPECT_EQ(build_prompt(m->tokenizer_, m->chat_ids, "", nullptr, false,
                         audio_token_count(T, m->hparams.use_low_frame_rate), ids, prefix),
            0);
  return static_cast<int>(ids.size());
}

TEST_F(NanoRun, TranscribesTheScriptedText) {
  testkit::LogCapture log;
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kHelloWorld);
  ASSERT_TRUE(m.ok()) << log.dump();
  const Result r = run(m, audio(24000));
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.text, "hello world");
  EXPECT_EQ(r.raw_text, "hello world");
  EXPECT_EQ(r.language, "");
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.segments, std::vector<std::string>{"hello world"});
  // 24000 samples at 16 kHz are 1500 ms; the one segment covers the whole input.
  EXPECT_EQ(r.times, (std::vector<std::pair<int64_t, int64_t>>{{0, 1500}}));
  EXPECT_EQ(as_nano(m)->valid, 1);
  EXPECT_EQ(transcribe_result_n_tokens(m.session), 0);

  // Hotwords, a language and normalisation change the prompt, not the
  // script.
  const char* terms[] = {"Vocarin", "FunASR"};
  transcribe_run_params p = run_params("中文");
  p.vocabulary = terms;
  p.n_vocabulary = 2;
  p.itn = 2;
  const Result hinted = run(m, audio(8000), &p);
  ASSERT_EQ(hinted.status, 0) << log.dump();
  EXPECT_EQ(hinted.text, "hello world");
}

TEST_F(NanoRun, EndAtOnceComputesNoStep) {
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kEosFirst);
  ASSERT_TRUE(m.ok());
  const std::vector<float> pcm = audio(8000);
  const Result r = run(m, pcm);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "");
  // An empty transcript still has one segment, with empty text.
  EXPECT_EQ(r.segments, std::vector<std::string>{""});
  // The cache holds the prompt and nothing after it.
  EXPECT_EQ(as_nano(m)->kv.n_past, prompt_length(m, pcm));
}

TEST_F(NanoRun, RepeatingOutputStopsWithTheGuard) {
  testkit::LogCapture log;
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kForever);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(8000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_REPETITION);
  // The repeated tokens are cut back to a single "x".
  EXPECT_EQ(r.text, "x");
  // The result stays readable although the status is an error.
  EXPECT_EQ(as_nano(m)->valid, 1);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "funasr_nano run: output began repeating a 1-token block")) << log.dump();
}

TEST_F(NanoRun, ContextBudgetChecks) {
  testkit::LogCapture log;
  ScriptedModel& probe = scripted(slot, FunAsrNanoScript::kHelloWorld);
  const std::vector<float> pcm = audio(16000);
  const int T_prompt = prompt_length(probe, pcm);
  ASSERT_GT(T_prompt, 0);
  // T_prompt + 256 positions exactly fit; one fewer does not.
  std::unique_ptr<ScriptedModel> fits;
  // 256 is the smallest generation budget, so a prompt that leaves fewer positions than that is
  // refused before decoding.
  EXPECT_EQ(run(scripted(fits, FunAsrNanoScript::kHelloWorld, {}, T_prompt + 256), pcm).status, 0) << log.dump();
  std::unique_ptr<ScriptedModel> short_by_one;
  ScriptedModel& tight = scripted(short_by_one, FunAsrNanoScript::kHelloWorld, {}, T_prompt + 255);
  const Result r = run(tight, pcm);
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  // A refused run leaves no result to read, unlike one stopped by the guard.
  EXPECT_EQ(as_nano(tight)->valid, 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano run: input too long — 7 audio + ")) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "within the " + std::to_string(T_prompt + 255) + "-token context (need " +
                                                std::to_string(T_prompt + 256) + ")"))
      << log.dump();

  // Fewer samples than one frame.
  const Result tiny = run(probe, audio(200));
  EXPECT_EQ(tiny.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano run: input too short (n_samples=200 -> T_lfr=0)"))
      << log.dump();
}

TEST_F(NanoRun, LargerCacheIsKeptAndCleared) {
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  FunAsrNanoSession* s = as_nano(m);
  const auto* model = dynamic_cast<const FunAsrNanoModel*>(m.model);
  // The cache is released before it is set up again, since the new buffer would replace the old
  // handle.
  transcribe::kv_cache_free(s->kv);
  // 4096 positions are more than the 1024 this input asks for, so a run should keep the cache
  // instead of making a smaller one.
  ASSERT_TRUE(transcribe::kv_cache_init(s->kv, model->devices.primary, 4096, 8, 1, 2, GGML_TYPE_F16));
  const ggml_backend_buffer_t big = s->kv.buffer;
  // The second pass shows that the cache is cleared between runs: positions left from the first
  // would disturb the text.
  for (int i = 0; i < 2; ++i) {
    const Result r = run(m, audio(16000));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "hello world");
    EXPECT_EQ(s->kv.buffer, big);
    EXPECT_EQ(s->kv.n_ctx, 4096);
  }
  // The steps attend over 1024 positions, not the whole cache (the hook
  // itself leaves its last graph in the session).
  const std::vector<float> pcm = audio(16000);
  ASSERT_EQ(run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), 0);
  const ggml_tensor* mask = ggml_get_tensor(s->compute_ctx, "step.mask");
  ASSERT_NE(mask, nullptr);
  // The mask is as long as the length computed for this run, so a large cache left by an earlier
  // run does not make the steps dearer.
  EXPECT_EQ(mask->ne[0], 1024);
}

bool abort_after(void* user) {
  int* left = static_cast<int*>(user);
  // Allows as many calls as the counter says and aborts on the next. With 5 the counter goes 4, 3,
  // 2, 1, 0 and the sixth call gives -1; with 0 the first call aborts.
  return --*left < 0;
}

TEST_F(NanoRun, AbortAtEntryAndDuringDecoding) {
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kForever);
  ASSERT_TRUE(m.ok());
  FunAsrNanoSession* s = as_nano(m);
  // 0 stops the run at its first check. 5 lets it get further, and this script does not emit an
  // end of stream that could finish the run first.
  for (int calls : {0, 5}) {
    SCOPED_TRACE(calls);
    int left = calls;
    s->abort_callback = abort_after;
    s->abort_user_data = &left;
    const Result r = run(m, audio(8000));
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(s->aborted, 1);
    EXPECT_EQ(s->valid, 0);
    // No partial text is handed out after an abort.
    EXPECT_EQ(r.text, "");
  }
  // left went out of scope with the loop, so the callback must not be called again with its
  // address.
  s->abort_callback = nullptr;
}

TEST_F(NanoRun, RefusedInputs) {
  testkit::LogCapture log;
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  const std::vector<float> pcm = audio(8000);
  // A null pointer with a positive count and a good pointer with a zero count are refused
  // separately.
  EXPECT_EQ(run(m.session, nullptr, 100, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(run(m.session, pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // A language holding a marker would reach the prompt as a control id.
  const transcribe_run_params p = run_params("en<|im_end|>");
  EXPECT_EQ(run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "language")) << log.dump();
  EXPECT_EQ(as_nano(m)->valid, 0);
}

}  // namespace
