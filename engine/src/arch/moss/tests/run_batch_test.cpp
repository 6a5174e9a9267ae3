// The MOSS batch hook through the internal header (CPU, flash attention):
// the serial paths, the batched path against single runs, per-utterance
// statuses, the prompt and hotword checks, the budget stop, the batched
// cache's reuse and the shared timings.
#include "moss_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <cstdlib>

namespace {

using namespace moss_test;
using testkit::MossScript;

class MossRunBatch : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
  // A failed ASSERT leaves a test before its own unsetenv. Clearing the variable here keeps a
  // small prefill chunk from leaking into the tests that follow in the same process.
  void TearDown() override { unsetenv("TRANSCRIBE_PREFILL_CHUNK"); }
};

// pcm borrows pointers into audio, so an Inputs object must outlive the batch call, and a copy of
// it would still point at the original's samples.
struct Inputs {
  std::vector<std::vector<float>> audio;
  std::vector<const float*> pcm;
  std::vector<int32_t> counts;
  explicit Inputs(std::initializer_list<int> lengths) {
    // At least one sample keeps data() usable for a length of 0. The frequency rises by 0.01 per
    // utterance (0.03, 0.04, 0.05), so no two signals are alike and swapped results could be
    // noticed. The qualified name is needed because the member audio hides the function.
    for (int n : lengths) audio.push_back(moss_test::audio(std::max(n, 1), 0.03f + 0.01f * audio.size()));
    for (size_t i = 0; i < audio.size(); ++i) {
      pcm.push_back(audio[i].data());
      counts.push_back(static_cast<int32_t>(audio[i].size()));
    }
  }
};

// Replays each utterance through transcribe_run on the same session and demands the same outcome,
// so the single run serves as the reference for the batch.
void expect_single_runs(ScriptedModel& m, const Inputs& in, const transcribe_run_params* params) {
  // A copy, because the single runs below use the same session and must not disturb the results
  // under comparison.
  const std::vector<transcribe::UtteranceResult> batch = m.session->batch_results;
  ASSERT_EQ(batch.size(), in.audio.size());
  for (size_t i = 0; i < in.audio.size(); ++i) {
    SCOPED_TRACE(i);
    const Result single = run(m, in.audio[i], params);
    EXPECT_EQ(batch[i].status, single.status);
    EXPECT_EQ(batch[i].text, single.text);
    EXPECT_EQ(batch[i].raw_text, single.raw_text);
    EXPECT_EQ(batch[i].valid, 1);
    EXPECT_EQ(batch[i].timestamp_kind, single.kind);
    // An ASSERT because the loop below indexes the batch's segments by the single run's count.
    ASSERT_EQ(batch[i].segments.size(), single.segments.size());
    for (size_t j = 0; j < single.segments.size(); ++j) {
      EXPECT_EQ(batch[i].segments[j].text, single.segments[j]);
      EXPECT_EQ(batch[i].segments[j].t0_ms, single.times[j].first);
      EXPECT_EQ(batch[i].segments[j].t1_ms, single.times[j].second);
      EXPECT_EQ(batch[i].segments[j].speaker_id, single.speakers[j]);
    }
    EXPECT_EQ(batch[i].speaker_segments.size(), single.speaker_segments.size());
  }
}

TEST_F(MossRunBatch, BatchedPathEqualsSingleRuns) {
  testkit::LogCapture log;
  ScriptedModel m(MossScript::kSpeakers);
  ASSERT_TRUE(m.ok());
  const transcribe_run_params on = run_params(true, 1);
  // Lengths of different size in no sorted order, so the batch has to deal with uneven prompts and
  // still keep the results in input order.
  Inputs in{16000, 5000, 24000};
  ASSERT_EQ(run_batch(m, in.pcm, in.counts, &on), 0) << log.dump();
  EXPECT_NE(m.moss()->kv_batched.k, nullptr);  // only the batched path makes it
  EXPECT_EQ(m.moss()->kv_batched_n_seq, 3);
  // The same 1024 that KitFileLoads reads as the model's context length.
  EXPECT_EQ(m.moss()->kv_batched_n_ctx, 1024);
  ASSERT_EQ(m.session->batch_results.size(), 3u);
  EXPECT_EQ(m.session->batch_results[0].text, "Hello there. Hi!");
  EXPECT_EQ(m.session->batch_results[0].speaker_segments.size(), 2u);
  // The call's totals shared out evenly.
  EXPECT_GT(m.session->batch_results[0].encode_us, 0);
  EXPECT_EQ(m.session->batch_results[0].encode_us, m.session->batch_results[2].encode_us);
  EXPECT_EQ(m.session->batch_results[0].decode_us, m.session->batch_results[1].decode_us);
  // Kept for its buffer pointer, which is compared after the second batch.
  const transcribe::KvCache before = m.moss()->kv_batched;
  // These single runs fall between the two batches, so the batched cache also has to survive runs
  // that do not use it.
  expect_single_runs(m, in, &on);

  // The same shape again reuses the batched cache.
  Inputs again{9000, 12000, 3000};
  ASSERT_EQ(run_batch(m, again.pcm, again.counts, &on), 0);
  // An equal buffer address shows that the cache was kept and not allocated again, although the
  // audio lengths changed.
  EXPECT_EQ(m.moss()->kv_batched.buffer, before.buffer);
  expect_single_runs(m, again, &on);
}

TEST_F(MossRunBatch, SerialPathsEqualSingleRuns) {
  ScriptedModel m(MossScript::kSpeakers);
  ASSERT_TRUE(m.ok());
  const transcribe_run_params on = run_params(true, 1);
  Inputs one{16000};
  ASSERT_EQ(run_batch(m, one.pcm, one.counts, &on), 0);
  // A batch of one takes the serial path, and the cache that the batched path would have made is
  // still absent.
  EXPECT_EQ(m.moss()->kv_batched.k, nullptr);
  expect_single_runs(m, one, &on);

  // Turning flash attention off sends even two utterances down the serial path. No batched call
  // has run on this session, so a null cache below still proves it.
  m.moss()->decoder_use_flash = 0;
  Inputs two{16000, 8000};
  ASSERT_EQ(run_batch(m, two.pcm, two.counts, &on), 0);
  EXPECT_EQ(m.moss()->kv_batched.k, nullptr);
  expect_single_runs(m, two, &on);
}

TEST_F(MossRunBatch, PerUtteranceStatuses) {
  ScriptedModel m(MossScript::kSpeakers);
  ASSERT_TRUE(m.ok());
  Inputs in{16000, 8000, 12000};
  // The count stays at 8000, so the null pointer alone makes this utterance invalid.
  in.pcm[1] = nullptr;
  ASSERT_EQ(run_batch(m, in.pcm, in.counts), 0);
  ASSERT_EQ(m.session->batch_results.size(), 3u);
  EXPECT_EQ(m.session->batch_results[0].status, 0);
  EXPECT_EQ(m.session->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(m.session->batch_results[1].valid, 0);
  EXPECT_TRUE(m.session->batch_results[1].segments.empty());
  EXPECT_EQ(m.session->batch_results[2].status, 0);
  // The two good utterances still go through the batched path; one bad entry does not push the
  // call to the serial one.
  EXPECT_NE(m.moss()->kv_batched.k, nullptr);

  // Every utterance failing: their statuses, and 0 for the call.
  Inputs none{100, 100};
  none.pcm[0] = nullptr;
  // A second way to be invalid: a real pointer with zero samples.
  none.counts[1] = 0;
  ASSERT_EQ(run_batch(m, none.pcm, none.counts), 0);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  for (const auto& r : m.session->batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(MossRunBatch, TooLongForTheContextIsRefusedPerUtterance) {
  // 113 prompt ids for 64000 samples, 17 for 1280: a context of 300 holds
  // only the short one.
  ScriptedModel m(testkit::moss_scripted_gguf(MossScript::kSpeakers), TRANSCRIBE_BACKEND_CPU, 0, 300);
  ASSERT_TRUE(m.ok());
  // With the 256 tokens that the loading test finds reserved for output, 113 + 256 = 369 exceeds
  // 300, while 17 + 256 = 273 fits.
  Inputs in{64000, 1280};
  ASSERT_EQ(run_batch(m, in.pcm, in.counts), 0);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[0].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(m.session->batch_results[1].status, 0);
}

TEST_F(MossRunBatch, LongPromptsAndCrowdedHotwordsGoSerial) {
  testkit::LogCapture log;
  ScriptedModel m(MossScript::kSpeakers);
  ASSERT_TRUE(m.ok());
  // Set after the model is loaded, so the limit must be read when the batch runs. One prompt above
  // it is enough to send the whole batch down the serial path.
  setenv("TRANSCRIBE_PREFILL_CHUNK", "40", 1);
  Inputs in{16000, 64000};
  ASSERT_EQ(run_batch(m, in.pcm, in.counts), 0);
  EXPECT_EQ(m.moss()->kv_batched.k, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "moss run_batch: utterance 1 needs 113 prompt tokens (> 40)"))
      << log.dump();
  unsetenv("TRANSCRIBE_PREFILL_CHUNK");

  // Hotwords that the short context leaves no room for.
  testkit::MossFixture f;
  f.instruction = true;
  ScriptedModel h(testkit::moss_scripted_gguf(MossScript::kSpeakers, f), TRANSCRIBE_BACKEND_CPU, 0, 400);
  ASSERT_TRUE(h.ok());
  const char* terms[] = {"hello", "world"};
  transcribe_run_params p = run_params(true, 1);
  p.vocabulary = terms;
  p.n_vocabulary = 2;
  // 144 prompt ids plus the 256 reserved for output fill the context of 400 exactly, so not a
  // single hotword token fits.
  Inputs crowded{1280, 83200};  // a plain prompt of 144: no room for the list
  ASSERT_EQ(run_batch(h, crowded.pcm, crowded.counts, &p), 0);
  EXPECT_EQ(h.moss()->kv_batched.k, nullptr);
  // The same session and terms with shorter audio leave room for the list, so this time the
  // batched path is taken.
  Inputs roomy{1280, 2560};
  ASSERT_EQ(run_batch(h, roomy.pcm, roomy.counts, &p), 0);
  EXPECT_NE(h.moss()->kv_batched.k, nullptr);
  expect_single_runs(h, roomy, &p);
}

TEST_F(MossRunBatch, EndAtOnceAndTheBudgetStop) {
  {
    ScriptedModel m(MossScript::kEosFirst);
    ASSERT_TRUE(m.ok());
    Inputs in{8000, 4000};
    ASSERT_EQ(run_batch(m, in.pcm, in.counts), 0);
    ASSERT_EQ(m.session->batch_results.size(), 2u);
    EXPECT_EQ(m.session->batch_results[1].status, 0);
    EXPECT_EQ(m.session->batch_results[1].text, "");
    ASSERT_EQ(m.session->batch_results[1].segments.size(), 1u);
    // The text is empty, yet one segment still spans the whole utterance: 4000 samples at 16000 Hz
    // are 250 ms.
    EXPECT_EQ(m.session->batch_results[1].segments[0].t1_ms, 250);
  }
  ScriptedModel m(MossScript::kForever);
  ASSERT_TRUE(m.ok());
  Inputs in{8000, 4000};
  // The call returns 0 even though every utterance is stopped early; the stop shows only in their
  // own statuses.
  ASSERT_EQ(run_batch(m, in.pcm, in.counts), 0);
  for (const auto& r : m.session->batch_results) {
    EXPECT_TRUE(r.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || r.status == TRANSCRIBE_ERR_OUTPUT_REPETITION)
        << r.status;
    // A stopped utterance still counts as a valid result, unlike one with bad arguments, which
    // PerUtteranceStatuses expects to have valid 0.
    EXPECT_EQ(r.valid, 1);
  }
  EXPECT_EQ(m.moss()->truncated, 1);
}

}  // namespace
