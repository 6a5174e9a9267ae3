// Canary-Qwen batches through the internal header on scripted models
// (CPU): the batched path equals separate runs, refused utterances keep
// their statuses, and the serial path serves one utterance and runs
// without flash attention (its own process, TRANSCRIBE_NO_FLASH set).
#include "cq_test_util.hpp"

#include "kit/engine/log_capture.hpp"

namespace {

using namespace cq_test;
using namespace transcribe::canary_qwen;

// Entry i of each vector belongs to utterance i, so whole vectors can be compared and a shifted or
// missing result shows up as a difference. The inner pairs are segment start and end in
// milliseconds.
struct Texts {
  std::vector<transcribe_status> status;
  std::vector<std::string> text;
  std::vector<std::vector<std::pair<int64_t, int64_t>>> times;
};

// Copies everything out of the session, so the returned value stays usable after the next batch
// replaces the session's results.
Texts batch_texts(const ScriptedModel& m) {
  Texts t;
  for (const transcribe::UtteranceResult& r : m.session->batch_results) {
    t.status.push_back(r.status);
    t.text.push_back(r.text);
    std::vector<std::pair<int64_t, int64_t>> times;
    for (const auto& seg : r.segments) times.emplace_back(seg.t0_ms, seg.t1_ms);
    t.times.push_back(times);
  }
  return t;
}

// Runs the clips one after another on the same session, in input order, and gathers them in the
// shape that batch_texts uses.
Texts single_texts(ScriptedModel& m, const std::vector<std::vector<float>>& clips) {
  Texts t;
  for (const auto& pcm : clips) {
    const Result r = run(m, pcm);
    t.status.push_back(r.status);
    t.text.push_back(r.text);
    t.times.push_back(r.times);
  }
  return t;
}

void expect_same(const Texts& a, const Texts& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.times, b.times);
}

// Batches compared with separate runs of the same utterances; `batched`
// is the path the batch must take.
void check_against_runs(CanaryQwenScript script, bool batched) {
  // The slot owns the model that the reference below points to, so it has to stay in scope for the
  // whole check.
  std::unique_ptr<ScriptedModel> slot;
  ScriptedModel& m = scripted(slot, script);
  ASSERT_TRUE(m.ok());
  // At 16 samples per millisecond the clips last 500, 1500 and 1000 ms. The unequal lengths, with
  // the longest in the middle, make a mix-up between rows visible in the segment times.
  const std::vector<std::vector<float>> clips = {audio(8000), audio(24000, 0.08f), audio(16000, 0.02f)};
  const Texts singles = single_texts(m, clips);
  CanaryQwenTrace trace;
  // The session holds a plain pointer to this local, so runs on the model belong inside this
  // scope.
  as_cq(m)->trace = &trace;
  std::vector<const float*> pcm;
  std::vector<int32_t> counts;
  for (const auto& c : clips) {
    pcm.push_back(c.data());
    counts.push_back(static_cast<int32_t>(c.size()));
  }
  testkit::LogCapture log;
  ASSERT_EQ(cq_batch(m, pcm, counts), 0) << log.dump();
  EXPECT_EQ(trace.batched, batched);
  expect_same(batch_texts(m), singles);
  // Once more: the batched cache is reused for the same count and size.
  const ggml_tensor* k = as_cq(m)->kv_batched.k;
  // The texts are compared again as well as the tensor pointer, because rows left in a reused
  // cache by the first batch would change the second result.
  ASSERT_EQ(cq_batch(m, pcm, counts), 0);
  expect_same(batch_texts(m), singles);
  // The pointer is compared just for the batched path, as the serial path is not expected to use
  // this cache.
  if (batched) { EXPECT_EQ(as_cq(m)->kv_batched.k, k); }

  // One utterance takes the serial path.
  ASSERT_EQ(cq_batch(m, {pcm[0]}, {counts[0]}), 0);
  // The same trace object was true after a batched run, so this also shows that each run writes
  // the flag anew.
  EXPECT_FALSE(trace.batched);
  ASSERT_EQ(m.session->batch_results.size(), 1u);
  EXPECT_EQ(m.session->batch_results[0].text, singles.text[0]);
}

class CqBatch : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

TEST_F(CqBatch, BatchedPathEqualsSeparateRuns) {
  // The scripts end in different ways: after some text, at once, and by the repetition guard.
  // Statuses are compared too, so the guard has to fire alike in both paths.
  for (CanaryQwenScript script :
       {CanaryQwenScript::kHelloWorld, CanaryQwenScript::kEosFirst, CanaryQwenScript::kForever}) {
    SCOPED_TRACE(static_cast<int>(script));
    check_against_runs(script, true);
  }
}

TEST_F(CqBatch, RefusedUtterancesKeepTheirStatus) {
  testkit::LogCapture log;
  CanaryQwenFixture f;
  // With 256 tokens needed for output, a limit of 320 leaves room for a prompt of at most 64
  // tokens.
  f.positions = 320;
  std::unique_ptr<ScriptedModel> slot;
  ScriptedModel& m = scripted(slot, CanaryQwenScript::kHelloWorld, f);
  ASSERT_TRUE(m.ok());
  const std::vector<float> ok = audio(8000);
  const std::vector<float> too_long = audio(48000);
  ASSERT_GT(prompt_length(*model_of(m), 48000) + 256, 320);
  CanaryQwenTrace trace;
  as_cq(m)->trace = &trace;
  // Refused utterances sit between two good ones. The call itself returns 0, since a refusal
  // belongs to its utterance and not to the batch, and the two good ones still go through the
  // batched path.
  ASSERT_EQ(cq_batch(m, {ok.data(), too_long.data(), nullptr, ok.data()},
                     {static_cast<int32_t>(ok.size()), static_cast<int32_t>(too_long.size()), 0,
                      static_cast<int32_t>(ok.size())}),
            0)
      << log.dump();
  EXPECT_TRUE(trace.batched);
  const Texts t = batch_texts(m);
  // Results keep their input positions: the refused entries stay at 1 and 2 instead of being
  // squeezed out, so a caller can match them by index.
  EXPECT_EQ(t.status, (std::vector<transcribe_status>{0, TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                                                      TRANSCRIBE_ERR_INVALID_ARGUMENT, 0}));
  EXPECT_EQ(t.text, (std::vector<std::string>{"hello world", "", "", "hello world"}));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary_qwen run_batch: utterance 1 input too long")) << log.dump();
  EXPECT_FALSE(m.session->batch_results[1].valid);

  // Nothing valid: every utterance reports its status.
  ASSERT_EQ(cq_batch(m, {too_long.data(), nullptr}, {static_cast<int32_t>(too_long.size()), 0}), 0);
  EXPECT_EQ(batch_texts(m).status,
            (std::vector<transcribe_status>{TRANSCRIBE_ERR_AUDIO_TOO_LONG, TRANSCRIBE_ERR_INVALID_ARGUMENT}));
}

TEST_F(CqBatch, BudgetStopReportsTruncation) {
  std::unique_ptr<ScriptedModel> slot;
  ScriptedModel& m = scripted(slot, CanaryQwenScript::kNoEos);
  ASSERT_TRUE(m.ok());
  const std::vector<float> a = audio(16000);
  const std::vector<float> b = audio(8000);
  ASSERT_EQ(cq_batch(m, {a.data(), b.data()}, {16000, 8000}), 0);
  // The number of tokens is not pinned here. The text is compared with the script's own output of
  // the same length, which still catches a wrong or swapped character.
  for (const auto& r : m.session->batch_results) {
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.text, testkit::canary_qwen_script_text(CanaryQwenScript::kNoEos, static_cast<int>(r.text.size())));
  }
}

// A separate suite name lets a test filter pick this case alone. Nothing here sets the environment
// variable, so it has to be in place when the process starts.
class CqBatchNoFlash : public CqBatch {};

TEST_F(CqBatchNoFlash, SerialPathEqualsSeparateRuns) { check_against_runs(CanaryQwenScript::kHelloWorld, false); }

}  // namespace
