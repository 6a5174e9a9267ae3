// The batch hook through the internal header: the serial and batched
// paths, per-utterance failures, the batched cache and the batched graphs.
#include "vr_test_util.hpp"

#include "batch.hpp"
#include "kit/engine/log_capture.hpp"

namespace {

using namespace vr_test;
using testkit::VrScript;

// SetUp registers the CPU backends before each test, so a body can build its model straight away.
class VrRunBatch : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

// Clears the old results first, so that the counts a test reads afterwards belong to this call
// alone. Only the length of pcm is passed on, so n must have an entry for each pointer, null ones
// included. The last argument leaves the run parameters out.
transcribe_status batch(CModel& m, const std::vector<const float*>& pcm, const std::vector<int32_t>& n) {
  m.session->batch_results.clear();
  return vr::run_batch(m.session, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), nullptr);
}

TEST_F(VrRunBatch, OneUtteranceRunsSerially) {
  CModel m(VrScript::hello);
  ASSERT_TRUE(m.ok());
  const std::vector<float> a = audio(16000);
  ASSERT_EQ(batch(m, {a.data()}, {16000}), 0);
  ASSERT_EQ(m.session->batch_results.size(), 1u);
  EXPECT_EQ(m.session->batch_results[0].text, "Hello world");
  // The batched cache was not created, which shows that a batch of one took the serial path.
  EXPECT_EQ(m.vr()->kv_batched.k, nullptr);
}

// The chain script writes a letter per audio position, so three clips of different length give
// three different texts, and a result stored in the wrong slot would show up.
TEST_F(VrRunBatch, BatchedUtterancesMatchTheirSingleRunsInOrder) {
  CModel m(VrScript::chain);
  ASSERT_TRUE(m.ok());
  vr::Trace trace;
  m.vr()->trace = &trace;
  const std::vector<float> a = audio(24000);
  const std::vector<float> b = audio(8000, 0.09f);
  const std::vector<float> c = audio(40000, 0.02f);
  // Draft count 0 gives plain decoding for the reference texts.
  const transcribe_run_params plain = drafts(0);
  std::vector<std::string> single;
  for (const std::vector<float>* x : {&a, &b, &c}) {
    const Result r = run(m, *x, &plain);
    ASSERT_EQ(r.status, 0);
    single.push_back(r.raw_text);
  }
  // The single runs recorded their cache sizes too. Without this the comparison below would see
  // theirs as well as the batch's one entry.
  trace.kv_sizes.clear();
  // The refused utterance sits between good ones: its slot must stay, so b is result 2 but single
  // run 1.
  ASSERT_EQ(batch(m, {a.data(), nullptr, b.data(), c.data()}, {24000, 0, 8000, 40000}), 0);
  const auto& res = m.session->batch_results;
  ASSERT_EQ(res.size(), 4u);
  EXPECT_NE(m.vr()->kv_batched.k, nullptr);
  EXPECT_EQ(res[0].raw_text, single[0]);
  EXPECT_EQ(res[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(res[1].text, "");
  EXPECT_EQ(res[2].raw_text, single[1]);
  EXPECT_EQ(res[3].raw_text, single[2]);
  ASSERT_EQ(res[3].segments.size(), 1u);
  // The end time comes from the utterance's own length: 40000 samples / 16 per ms = 2500.
  EXPECT_EQ(res[3].segments[0].t1_ms, 2500);
  // Fewer than 1023 positions: 1024 rows.
  EXPECT_EQ(trace.kv_sizes, std::vector<int32_t>{1024});
  // The trace is declared after the model and so is destroyed first; the session must not keep a
  // pointer to it.
  m.vr()->trace = nullptr;
}

TEST_F(VrRunBatch, FailedUtterancesKeepTheirPlace) {
  {
    CModel m(VrScript::hello);
    ASSERT_TRUE(m.ok());
    // Even when no utterance can run, the call itself returns 0 and the errors are found in the
    // separate results.
    ASSERT_EQ(batch(m, {nullptr, nullptr, nullptr}, {100, 100, 100}), 0);
    ASSERT_EQ(m.session->batch_results.size(), 3u);
    for (const auto& r : m.session->batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
  {
    // A position cap of 90: the long utterance is refused, the short one
    // decodes, and the cache stops at the cap.
    CModel m(VrScript::hello, 90);
    ASSERT_TRUE(m.ok());
    vr::Trace trace;
    m.vr()->trace = &trace;
    testkit::LogCapture log;
    const std::vector<float> longer = audio(16000);
    const std::vector<float> shorter = audio(1000);
    // The refused utterance comes first, so the good one has to be reported in slot 1 and not move
    // up.
    ASSERT_EQ(batch(m, {longer.data(), shorter.data()}, {16000, 1000}), 0);
    const auto& res = m.session->batch_results;
    ASSERT_EQ(res.size(), 2u);
    EXPECT_EQ(res[0].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run_batch: utterance 0 input too long")) << log.dump();
    EXPECT_EQ(res[1].status, 0);
    EXPECT_EQ(res[1].text, "Hello world");
    // The 1024 rows that a short batch would otherwise get are cut to the model's 90 positions.
    EXPECT_EQ(trace.kv_sizes, std::vector<int32_t>{90});
    m.vr()->trace = nullptr;
  }
}

TEST_F(VrRunBatch, EndTokenAtTheFirstStepKeepsThePrefillToken) {
  CModel m(VrScript::space);
  ASSERT_TRUE(m.ok());
  const std::vector<float> a = audio(16000);
  const std::vector<float> b = audio(4000);
  ASSERT_EQ(batch(m, {a.data(), b.data()}, {16000, 4000}), 0);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  for (const auto& r : m.session->batch_results) {
    EXPECT_EQ(r.status, 0);
    // The raw text keeps the space that the prefill produced, while the trimmed text is empty.
    // Losing the prefill token would leave both empty.
    EXPECT_EQ(r.raw_text, " ");
    EXPECT_EQ(r.text, "");
  }
}

// The builders are called directly with flash attention as their last argument. A refusal is a
// null graph and an error line, and nothing is computed here.
TEST_F(VrRunBatch, BatchedGraphsNeedFlashAttention) {
  CModel m(VrScript::hello);
  ASSERT_TRUE(m.ok());
  vr::Session* s = m.vr();
  const auto* model = dynamic_cast<const vr::Model*>(s->model);
  transcribe::KvCache kv;
  ASSERT_TRUE(transcribe::kv_cache_init_batched(kv, model->devices.primary, 128, 8, 2, 2, 2, GGML_TYPE_F16));
  testkit::LogCapture log;
  // The graphs are built in the session's compute context, so it has to be made before the first
  // builder call.
  ASSERT_EQ(transcribe::new_compute_ctx(*s, transcribe::fixed_graph_budget(16384, size_t{64} << 20)), 0);
  EXPECT_EQ(vr::build_prefill_graph_batched(s->compute_ctx, model->weights, model->hparams, kv, nullptr, 63, 2, false)
                .graph,
            nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=63, n_batch=2)"));
  EXPECT_EQ(
      vr::build_step_graph_batched(s->compute_ctx, model->weights, model->hparams, kv, nullptr, 100, 2, false).graph,
      nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=100, n_batch=2)"));
  // The same arguments with only the flag turned on give a graph, so the refusal above was due to
  // the flag and not to the sizes.
  EXPECT_NE(
      vr::build_step_graph_batched(s->compute_ctx, model->weights, model->hparams, kv, nullptr, 100, 2, true).graph,
      nullptr);
  // This cache belongs to the test and not to the session, so it is freed by hand.
  transcribe::kv_cache_free(kv);
}

}  // namespace
