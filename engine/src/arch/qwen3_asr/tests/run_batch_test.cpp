// The Qwen3-ASR batch hook through the internal header (CPU, flash
// attention): serial fallbacks, the batched path against single runs,
// per-utterance refusals, budgets, the batched cache's reuse, the hint's
// status and abort.
#include "qwen3_test_util.hpp"

#include "kit/engine/log_capture.hpp"

namespace {

using namespace qwen3_test;
using testkit::Qwen3AsrScript;

class Qwen3RunBatch : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

struct Inputs {
  std::vector<std::vector<float>> audio;
  std::vector<const float*> pcm;
  std::vector<int32_t> counts;
  explicit Inputs(std::initializer_list<int> lengths) {
    for (int n : lengths) audio.push_back(qwen3_test::audio(std::max(n, 1), 0.03f + 0.01f * audio.size()));
    for (size_t i = 0; i < audio.size(); ++i) {
      pcm.push_back(audio[i].data());
      counts.push_back(static_cast<int32_t>(audio[i].size()));
    }
  }
};

void expect_single_runs(ScriptedModel& m, const Inputs& in, const transcribe_run_params* params = nullptr) {
  const std::vector<transcribe::UtteranceResult> batch = m.session->batch_results;
  ASSERT_EQ(batch.size(), in.audio.size());
  for (size_t i = 0; i < in.audio.size(); ++i) {
    SCOPED_TRACE(i);
    const Result single = run(m, in.audio[i], params);
    EXPECT_EQ(batch[i].status, single.status);
    EXPECT_EQ(batch[i].text, single.text);
    EXPECT_EQ(batch[i].raw_text, single.raw_text);
    EXPECT_EQ(batch[i].language, single.language);
    EXPECT_EQ(batch[i].valid, 1);
    ASSERT_EQ(batch[i].segments.size(), 1u);
    EXPECT_EQ(batch[i].segments[0].t1_ms, single.times[0].second);
  }
}

TEST_F(Qwen3RunBatch, ThreeUtterancesTakeTheBatchedPathAndEqualSingleRuns) {
  testkit::LogCapture log;
  ScriptedModel m(Qwen3AsrScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  Inputs in{16000, 5000, 24000};
  ASSERT_EQ(run_batch(m, in.pcm, in.counts), 0) << log.dump();
  EXPECT_NE(m.qwen()->kv_batched.k, nullptr);  // only the batched path makes it
  EXPECT_EQ(m.qwen()->kv_batched_n_seq, 3);
  EXPECT_EQ(m.session->batch_results[0].text, "hello world");
  EXPECT_EQ(m.session->batch_results[0].language, "en");
  expect_single_runs(m, in);

  // The same shape again reuses the batched cache; another count replaces it.
  const ggml_backend_buffer_t buffer = m.qwen()->kv_batched.buffer;
  ASSERT_EQ(run_batch(m, in.pcm, in.counts), 0);
  EXPECT_EQ(m.qwen()->kv_batched.buffer, buffer);
  Inputs two{16000, 8000};
  ASSERT_EQ(run_batch(m, two.pcm, two.counts), 0);
  EXPECT_EQ(m.qwen()->kv_batched_n_seq, 2);
  expect_single_runs(m, two);

  const transcribe_run_params hint = run_params("en");
  ASSERT_EQ(run_batch(m, in.pcm, in.counts, &hint), 0);
  EXPECT_EQ(m.session->batch_results[1].text, "hello world");
  EXPECT_EQ(m.session->batch_results[1].language, "");
  expect_single_runs(m, in, &hint);
}

TEST_F(Qwen3RunBatch, OneUtteranceGoesSerial) {
  ScriptedModel m(Qwen3AsrScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  Inputs in{16000};
  ASSERT_EQ(run_batch(m, in.pcm, in.counts), 0);
  EXPECT_EQ(m.qwen()->kv_batched.k, nullptr);
  expect_single_runs(m, in);
}

TEST_F(Qwen3RunBatch, BadAndLongUtterancesAreMarkedAlone) {
  testkit::LogCapture log;
  ScriptedModel m(Qwen3AsrScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  Inputs in{16000, 16000 * 20, 8000, 8000};
  in.pcm[2] = nullptr;
  in.counts[3] = 0;
  ASSERT_EQ(run_batch(m, in.pcm, in.counts), 0) << log.dump();
  const auto& r = m.session->batch_results;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[0].text, "hello world");
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(r[1].valid, 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr run_batch: utterance 1 input too long — 250 audio tokens, at "
                                            "most 241 fit the context"))
      << log.dump();
  EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(r[3].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(r[2].valid, 0);

  // None valid: empty results, the call itself succeeds.
  Inputs bad{8000, 8000};
  bad.pcm[0] = nullptr;
  bad.counts[1] = 0;
  ASSERT_EQ(run_batch(m, bad.pcm, bad.counts), 0);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  for (const auto& e : m.session->batch_results) {
    EXPECT_EQ(e.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(e.valid, 0);
  }
}

TEST_F(Qwen3RunBatch, ContextThatFitsOnlyWithoutAudioGoesSerial) {
  testkit::LogCapture log;
  ScriptedModel m(Qwen3AsrScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  transcribe_run_params p = run_params();
  const std::string prompt(230, 'a');  // fits 512 - 271, not beside 13 audio tokens
  p.prompt = prompt.c_str();
  Inputs in{16000, 16000};
  ASSERT_EQ(run_batch(m, in.pcm, in.counts, &p), 0) << log.dump();
  EXPECT_EQ(m.qwen()->kv_batched.k, nullptr);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[0].text, "hello world");
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "qwen3_asr run: kept the last 228 of 230 context tokens")) << log.dump();
}

TEST_F(Qwen3RunBatch, BudgetAndRepetitionStopsMarkTheirUtterances) {
  testkit::LogCapture log;
  ScriptedModel m(Qwen3AsrScript::kForever);
  ASSERT_TRUE(m.ok());
  Inputs in{8000, 12000};
  ASSERT_EQ(run_batch(m, in.pcm, in.counts), 0);
  for (const auto& r : m.session->batch_results) {
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_REPETITION);
    EXPECT_EQ(r.text, "x");
    EXPECT_EQ(r.valid, 1);
  }
  EXPECT_EQ(m.qwen()->truncated, 1);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "batched decode: output began repeating a 1-token block")) << log.dump();

}

TEST_F(Qwen3RunBatch, HintFailuresKeepTheirStatus) {
  ScriptedModel m(Qwen3AsrScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  Inputs in{8000, 8000};
  const transcribe_run_params p = run_params("xx");
  EXPECT_EQ(run_batch(m, in.pcm, in.counts, &p), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(m.session->batch_results.empty());
}

bool abort_after(void* user) {
  int* left = static_cast<int*>(user);
  return --*left < 0;
}

TEST_F(Qwen3RunBatch, AbortDuringTheDecodeGivesNoResults) {
  ScriptedModel m(Qwen3AsrScript::kForever);
  ASSERT_TRUE(m.ok());
  int left = 4;
  m.session->abort_callback = abort_after;
  m.session->abort_user_data = &left;
  Inputs in{8000, 8000};
  EXPECT_EQ(run_batch(m, in.pcm, in.counts), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(m.session->batch_results.empty());
  m.session->abort_callback = nullptr;
}

}  // namespace
