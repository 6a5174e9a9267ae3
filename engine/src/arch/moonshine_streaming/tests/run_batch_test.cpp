// The streaming Moonshine batch hook through the internal header: serial
// on the processor, and the batched decode forced through the test seam,
// each utterance against its single run.
#include "ms_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/moonshine_scripted/moonshine_scripted.hpp"

#include <cstdlib>

namespace {

using namespace ms_test;
using testkit::MoonshineScript;
using testkit::MoonshineStreamingFixture;
using transcribe::moonshine::BatchStrategy;

// Runs groups of utterances through the batch hook and compares the outcome with single runs or
// with the scripted text. A model is loaded on the CPU, where the hook picks serial decoding by
// itself; setting force_gpu_choices on the trace before the call makes it take the batched path
// instead. The hook returns success even when items fail, so outcomes are read per item from the
// session's batch_results. The helper in the shared header clears that list before each batch.
class MoonshineStreamingRunBatch : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

// Single runs of every input, then the batch; results compared item by item.
void expect_batch_equals_singles(Loaded& m, const std::vector<std::vector<float>>& inputs, bool tokens_too) {
  // Single runs go first and are copied into Result values, because the session is reused for the
  // next run and then for the batch.
  std::vector<Result> singles;
  for (const auto& pcm : inputs) singles.push_back(run(m, pcm));
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto& pcm : inputs) {
    // The pointers borrow the caller's buffers, which have to stay alive and unresized until the
    // batch returns.
    ptrs.push_back(pcm.data());
    counts.push_back(static_cast<int32_t>(pcm.size()));
  }
  // A failed assertion leaves only this helper; the calling test carries on with its own checks.
  ASSERT_EQ(run_batch(m, ptrs, counts), 0);
  ASSERT_EQ(m.session->batch_results.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& r = m.session->batch_results[i];
    EXPECT_EQ(r.status, singles[i].status) << i;
    EXPECT_EQ(r.text, singles[i].text) << i;
    // Token counts are compared only when asked, since the batched path returns no tokens.
    if (tokens_too) { EXPECT_EQ(static_cast<int32_t>(r.tokens.size()), singles[i].n_tokens) << i; }
    // A truncated item keeps its partial text, so it must carry one segment just like a successful
    // item.
    if (singles[i].status == 0 || !r.text.empty()) { EXPECT_EQ(r.segments.size(), 1u) << i; }
  }
}

TEST_F(MoonshineStreamingRunBatch, SerialOnTheProcessor) {
  Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kEndlessChain));
  ASSERT_TRUE(m.ok());
  // The middle input is the longest, so results stored in any order other than the input order
  // would show up.
  expect_batch_equals_singles(m, {audio(320 * 20), audio(320 * 100), audio(320 * 60)}, true);
  EXPECT_EQ(m.trace.strategy, BatchStrategy::kSerial);
}

TEST_F(MoonshineStreamingRunBatch, ForcedBatchedEqualsSingleRuns) {
  for (MoonshineScript script : {MoonshineScript::kHelloWorld, MoonshineScript::kEndlessChain}) {
    Loaded m(testkit::moonshine_streaming_scripted_gguf(script));
    ASSERT_TRUE(m.ok());
    // The flag stays on for the single runs too. Before rounding, the budgets for 20, 240 and 100
    // frames are 26.6, 55.2 and 37 positions, so the endless script ends at a different length in
    // each item.
    m.trace.force_gpu_choices = true;
    // Different lengths: each stops at its own generation budget.
    expect_batch_equals_singles(m, {audio(320 * 20), audio(320 * 240), audio(320 * 100, 0.2f)}, false);
    EXPECT_EQ(m.trace.strategy, BatchStrategy::kBatched);
    for (const auto& r : m.session->batch_results) EXPECT_TRUE(r.tokens.empty());
  }
  // Random weights.
  Loaded m(testkit::moonshine_streaming_gguf());
  ASSERT_TRUE(m.ok());
  m.trace.force_gpu_choices = true;
  // No script fixes the output here, so equality shows that sharing a batch with a longer input
  // leaves the 12-frame item's text unchanged.
  expect_batch_equals_singles(m, {audio(320 * 12), audio(320 * 30, 0.11f)}, false);
}

TEST_F(MoonshineStreamingRunBatch, FailedItemsAndTheTruncationLine) {
  testkit::LogCapture log;
  Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kEndlessChain));
  ASSERT_TRUE(m.ok());
  m.trace.force_gpu_choices = true;
  const std::vector<float> a = audio(320 * 20);
  // One frame over the 256-frame limit, counting 320 samples to a frame.
  const std::vector<float> too_long = audio(320 * 257);
  // The refused items sit beside a usable one, which must still be decoded and keep its place at
  // index 0.
  ASSERT_EQ(run_batch(m, {a.data(), nullptr, too_long.data()}, {static_cast<int32_t>(a.size()), 100,
                                                               static_cast<int32_t>(too_long.size())}),
            0);
  ASSERT_EQ(m.session->batch_results.size(), 3u);
  EXPECT_EQ(m.session->batch_results[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_FALSE(m.session->batch_results[0].text.empty());
  EXPECT_EQ(m.session->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(m.session->batch_results[2].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moonshine_streaming run_batch: utterance 2 input too long - 257 encoder "
                                            "frames exceed the model's 256-frame limit"))
      << log.dump();
  // The two refused items are not counted as truncated, though they do count towards the total of
  // 3.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "moonshine run_batch: 1 of 3 utterances truncated")) << log.dump();

  // With no usable item left, the hook still succeeds and reports a status for both entries. A
  // null pointer is refused with a count of 0 just as with 100 above.
  ASSERT_EQ(run_batch(m, {nullptr, too_long.data()}, {0, static_cast<int32_t>(too_long.size())}), 0);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[0].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(m.session->batch_results[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_FALSE(log.has(TRANSCRIBE_LOG_DEBUG, "moonshine_streaming run_batch: n=")) << log.dump();
}

TEST_F(MoonshineStreamingRunBatch, WindowGrowsToTheCap) {
  // 40 positions and frames long enough for the budget to reach them.
  MoonshineStreamingFixture f = testkit::moonshine_streaming_script_fixture();
  f.positions = 40;
  // An encoder frame is now 4 x 4000 samples, one second. Three and four seconds give budgets of
  // 43.5 and 50 before rounding, both above the 40 positions, so the position cap decides.
  f.frame_len = 4000;
  testkit::LogCapture log;
  Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kEndlessChain, f));
  ASSERT_TRUE(m.ok());
  m.trace.force_gpu_choices = true;
  const std::vector<float> a = audio(16000 * 3);
  const std::vector<float> b = audio(16000 * 4, 0.2f);
  ASSERT_EQ(run_batch(m, {a.data(), b.data()}, {static_cast<int32_t>(a.size()), static_cast<int32_t>(b.size())}), 0);
  for (const auto& r : m.session->batch_results) {
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.text, testkit::moonshine_script_text(MoonshineScript::kEndlessChain, 40));
  }
  // The cache must end at the position cap and not at the larger budget.
  EXPECT_EQ(m.ms()->cache.n_ctx, 40);
}

TEST_F(MoonshineStreamingRunBatch, DebugLineWithTheFlag) {
  testkit::LogCapture log;
  Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kHelloWorld));
  ASSERT_TRUE(m.ok());
  m.trace.force_gpu_choices = true;
  const std::vector<float> a = audio(320 * 20);
  ASSERT_EQ(run_batch(m, {a.data(), a.data()}, {static_cast<int32_t>(a.size()), static_cast<int32_t>(a.size())}), 0);
  const char* flag = std::getenv("TRANSCRIBE_PERF_DEBUG");
  // Unset, empty and "0" all mean off. The test adapts to the environment instead of changing it,
  // and with the flag off it requires the line to be absent.
  const bool on = flag != nullptr && std::string(flag) != "0" && std::string(flag) != "";
  EXPECT_EQ(log.has(TRANSCRIBE_LOG_DEBUG, "moonshine_streaming run_batch: n=2 T_enc_max=20 kv_window=64 (cap 256)"), on)
      << log.dump();
}

}  // namespace
