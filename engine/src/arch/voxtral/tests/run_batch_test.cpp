// The Voxtral batch hook through the internal header: batched results equal
// single runs, per-utterance failures, the shared budget, the reuse of the
// batched cache, timings, and the serial fallbacks.
#include "voxtral_test_util.hpp"

#include "kit/engine/log_capture.hpp"

namespace {

using namespace voxtral_test;
using testkit::VoxtralScript;

class VoxtralRunBatch : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

TEST_F(VoxtralRunBatch, BatchedResultsEqualSingleRuns) {
  ScriptedModel m(VoxtralScript::kHello);
  ASSERT_TRUE(m.ok());
  const std::vector<float> a = audio(3000);
  const std::vector<float> b = audio(9000, 0.11f);
  for (const transcribe_run_params& p :
       {run_params(), run_params(TRANSCRIBE_TASK_TRANSLATE, nullptr, "de"), run_params(TRANSCRIBE_TASK_TRANSCRIBE, "en")}) {
    const Result single_a = run(m, a, &p);
    const Result single_b = run(m, b, &p);
    ASSERT_EQ(run_batch(m, {a.data(), b.data()}, {3000, 9000}, &p), 0);
    ASSERT_EQ(m.session->batch_results.size(), 2u);
    const auto& ra = m.session->batch_results[0];
    const auto& rb = m.session->batch_results[1];
    EXPECT_EQ(ra.status, single_a.status);
    EXPECT_EQ(ra.text, single_a.text);
    EXPECT_EQ(rb.text, single_b.text);
    ASSERT_EQ(rb.segments.size(), 1u);
    EXPECT_EQ(rb.segments[0].t1_ms, 9000 * 1000 / 16000);
  }
  EXPECT_EQ(m.session->batch_results[0].text, testkit::kVoxtralTranscript);
}

TEST_F(VoxtralRunBatch, NullAndTooLongUtterancesFailAlone) {
  ScriptedModel m(VoxtralScript::kHello);
  ASSERT_TRUE(m.ok());
  const std::vector<float> a = audio(3000);
  const std::vector<float> big = audio(2560 * 150);  // 600 audio tokens: 605 + 448 > 1024
  testkit::LogCapture log;
  ASSERT_EQ(run_batch(m, {a.data(), nullptr, big.data()}, {3000, 3000, 2560 * 150}), 0);
  const auto& r = m.session->batch_results;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[0].text, testkit::kVoxtralTranscript);
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: utterance 2 input too long — 600 audio tokens + 5 "
                                            "prompt exceed the 1024-token context (need 1053"))
      << log.dump();
  // Timings are the totals shared by the one active utterance.
  EXPECT_EQ(r[0].decode_us, r[1].decode_us);
}

TEST_F(VoxtralRunBatch, BudgetFollowsTheLongestAudio) {
  // Endless output: both rows stop at the shared budget.
  testkit::VoxtralFixture f;
  f.positions = 4096;
  ScriptedModel m(VoxtralScript::kForever, f);
  ASSERT_TRUE(m.ok());
  const std::vector<float> short_audio = audio(2560);
  const std::vector<float> long_audio = audio(2560 * 150);  // 600 audio tokens
  // Alone the short one writes the 448-token reserve, too short for the
  // budget stop to see three copies of the 150-token block.
  EXPECT_EQ(run(m, short_audio).text.size(), 448u);
  ASSERT_EQ(run_batch(m, {short_audio.data(), long_audio.data()}, {2560, 2560 * 150}), 0);
  // Beside the long one both write 600 tokens, cut back to one block.
  for (const auto& r : m.session->batch_results) {
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.text.size(), 150u);
  }
}

TEST_F(VoxtralRunBatch, BatchedCacheIsReusedWhileTheShapeStays) {
  ScriptedModel m(VoxtralScript::kHello);
  ASSERT_TRUE(m.ok());
  VoxtralSession* s = m.voxtral();
  const std::vector<float> a = audio(3000);
  ASSERT_EQ(run_batch(m, {a.data(), a.data()}, {3000, 3000}), 0);
  const ggml_backend_buffer_t first = s->kv_batched.buffer;
  EXPECT_EQ(s->kv_batched_n, 2);
  EXPECT_EQ(s->kv_batched_positions, 1024);
  ASSERT_EQ(run_batch(m, {a.data(), a.data()}, {2000, 3000}), 0);
  EXPECT_EQ(s->kv_batched.buffer, first);
  ASSERT_EQ(run_batch(m, {a.data(), a.data(), a.data()}, {3000, 3000, 3000}), 0);
  EXPECT_EQ(s->kv_batched_n, 3);
  for (const auto& r : s->batch_results) EXPECT_EQ(r.text, testkit::kVoxtralTranscript);
}

TEST_F(VoxtralRunBatch, SerialFallbacksGiveSingleRunResults) {
  ScriptedModel m(VoxtralScript::kHello);
  ASSERT_TRUE(m.ok());
  VoxtralSession* s = m.voxtral();
  const std::vector<float> a = audio(3000);
  // One utterance, and an instruct task, run serially.
  ASSERT_EQ(run_batch(m, {a.data()}, {3000}), 0);
  ASSERT_EQ(s->batch_results.size(), 1u);
  EXPECT_EQ(s->batch_results[0].text, testkit::kVoxtralTranscript);
  EXPECT_EQ(s->kv_batched.k, nullptr);
  const transcribe_run_params asked = run_params(TRANSCRIBE_TASK_INSTRUCT, nullptr, nullptr, "What?");
  ASSERT_EQ(run_batch(m, {a.data(), a.data()}, {3000, 3000}, &asked), 0);
  ASSERT_EQ(s->batch_results.size(), 2u);
  for (const auto& r : s->batch_results) EXPECT_EQ(r.text, testkit::kVoxtralAnswer);
  EXPECT_EQ(s->kv_batched.k, nullptr);
}

}  // namespace
