// The FunASR-Nano batch hook through the internal header (CPU, flash
// attention): the path choice, the batched path against single runs,
// per-utterance outcomes, the hotword fallback, abort, the batched cache's
// reuse and a failed encode.
#include "funasr_test_util.hpp"

#include "kit/engine/log_capture.hpp"

namespace {

using namespace funasr_test;

// Runs several utterances through the batch hook and compares the rows with single runs on the
// same model. Whether the batched path was taken is read from the session's batched cache: its
// tensor stays null when the batch went serially. A bad utterance ends up in its own row's status
// while the hook returns 0; an abort fails the whole call and leaves no rows. The abort and fault
// tests lend the session pointers to local variables and take them back before they end.
class NanoBatch : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
  std::unique_ptr<ScriptedModel> slot;
};

// Utterances of the given sample counts; a negative count stands for a
// missing pointer.
struct Utterances {
  std::vector<std::vector<float>> samples;
  std::vector<const float*> pcm;
  std::vector<int32_t> counts;
  explicit Utterances(std::initializer_list<int> lengths) {
    // The second argument grows by 0.013 per utterance (0.04, 0.053, 0.066), so equal lengths
    // still give different audio. A missing utterance gets one sample as a filler, which keeps the
    // indices of the three vectors aligned.
    for (int n : lengths) samples.push_back(audio(std::max(n, 1), 0.04f + 0.013f * static_cast<float>(samples.size())));
    size_t i = 0;
    for (int n : lengths) {
      // The pointers are taken in a second loop, once samples has stopped growing. They refer to
      // this object's own buffers, so pass it by reference and do not copy it.
      pcm.push_back(n < 0 ? nullptr : samples[i].data());
      // A missing utterance claims 1000 samples, so the null pointer is what gets it refused and
      // not a bad count.
      counts.push_back(n < 0 ? 1000 : n);
      ++i;
    }
  }
};

// Each valid batch result equals a single run of the same utterance.
void expect_like_single_runs(ScriptedModel& m, const Utterances& u, const transcribe_run_params* params = nullptr) {
  // Copied out first, because the single runs below go through the same model and session.
  const std::vector<transcribe::UtteranceResult> batch = m.session->batch_results;
  ASSERT_EQ(batch.size(), u.pcm.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    if (u.pcm[i] == nullptr) continue;
    // Must get the same parameters as the batch did, or the prompts and so the results may differ.
    const Result single = run(m, u.samples[i], params);
    EXPECT_EQ(batch[i].status, single.status);
    EXPECT_EQ(batch[i].text, single.text);
    EXPECT_EQ(batch[i].raw_text, single.raw_text);
    ASSERT_EQ(batch[i].segments.size(), single.segments.size());
    if (!single.times.empty()) {
      EXPECT_EQ(batch[i].segments[0].t1_ms, single.times[0].second);
    }
  }
}

TEST_F(NanoBatch, ThreeUtterancesWithOneMissing) {
  testkit::LogCapture log;
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  Utterances u{16000, -1, 24000};
  ASSERT_EQ(nano_batch(m, u.pcm, u.counts), 0) << log.dump();
  FunAsrNanoSession* s = as_nano(m);
  EXPECT_NE(s->kv_batched.k, nullptr);  // only the batched path makes it
  // The missing utterance still has a sequence in the cache: the count is the batch size 3, not
  // the 2 usable ones.
  EXPECT_EQ(s->kv_batched_n_seq, 3);
  const auto& r = m.session->batch_results;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].text, "hello world");
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(r[1].valid, 0);
  EXPECT_EQ(r[1].text, "");
  EXPECT_EQ(r[2].text, "hello world");
  expect_like_single_runs(m, u);

  // The same shape again reuses the batched cache.
  const ggml_backend_buffer_t cache = s->kv_batched.buffer;
  ASSERT_EQ(nano_batch(m, u.pcm, u.counts), 0);
  // An unchanged buffer pointer shows that the cache was neither freed nor allocated again.
  EXPECT_EQ(s->kv_batched.buffer, cache);
  EXPECT_EQ(m.session->batch_results[2].text, "hello world");
}

TEST_F(NanoBatch, OneUtteranceTakesTheSerialPath) {
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  Utterances u{16000};
  ASSERT_EQ(nano_batch(m, u.pcm, u.counts), 0);
  EXPECT_EQ(as_nano(m)->kv_batched.k, nullptr);
  expect_like_single_runs(m, u);
}

TEST_F(NanoBatch, PerUtteranceOutcomes) {
  testkit::LogCapture log;
  // A session limit that the long utterance's prompt cannot meet.
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kHelloWorld, {}, 420);
  ASSERT_TRUE(m.ok());
  Utterances u{8000, 16000 * 30};
  ASSERT_EQ(nano_batch(m, u.pcm, u.counts), 0) << log.dump();
  const auto& r = m.session->batch_results;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].text, "hello world");
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano run_batch: utterance 1 input too long — ")) << log.dump();

  // Every utterance too short: n empty results and 0.
  Utterances tiny{100, 200, 300};
  ASSERT_EQ(nano_batch(m, tiny.pcm, tiny.counts), 0);
  ASSERT_EQ(m.session->batch_results.size(), 3u);
  for (const auto& x : m.session->batch_results) {
    EXPECT_EQ(x.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(x.valid, 0);
  }

  // A language holding a marker fails every prompt.
  const transcribe_run_params p = run_params("en<|im_end|>");
  Utterances two{8000, 9000};
  // In a batch the refused language is reported per row and the hook returns 0; a single run
  // returns the error itself.
  ASSERT_EQ(nano_batch(m, two.pcm, two.counts, &p), 0);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  for (const auto& x : m.session->batch_results) EXPECT_EQ(x.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(NanoBatch, HotwordsThatDoNotFitBesideLongAudioSendTheBatchSerial) {
  testkit::LogCapture log;
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  // Some 600 hotword tokens: within 1024 - 304 but not beside 30 s of
  // audio (188 tokens).
  std::vector<std::string> words;
  for (int i = 0; i < 80; ++i) words.push_back("word" + std::to_string(i));
  std::vector<const char*> terms;
  // Taken only after words is complete: a short string may keep its characters inside the object,
  // so growing the vector could leave these pointers dangling.
  for (const auto& w : words) terms.push_back(w.c_str());
  transcribe_run_params p = run_params();
  p.vocabulary = terms.data();
  p.n_vocabulary = static_cast<int32_t>(terms.size());
  Utterances u{8000, 16000 * 30};
  ASSERT_EQ(nano_batch(m, u.pcm, u.counts, &p), 0) << log.dump();
  // 1024 - 304 leaves 720 positions. About 600 hotword tokens fit there, but 600 + 188 = 788 do
  // not, so no block could serve both utterances and the batched cache is never made.
  EXPECT_EQ(as_nano(m)->kv_batched.k, nullptr);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[0].text, "hello world");
  // Each run fits its own block.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "funasr_nano run: ")) << log.dump();
  expect_like_single_runs(m, u, &p);
}

bool abort_on_second(void* user) {
  int* calls = static_cast<int*>(user);
  // Lets the first call pass and asks for an abort from the second one on.
  return ++*calls >= 2;
}

TEST_F(NanoBatch, AbortBeforeTheSecondEncode) {
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  FunAsrNanoSession* s = as_nano(m);
  int calls = 0;
  s->abort_callback = abort_on_second;
  s->abort_user_data = &calls;
  Utterances u{8000, 8000};
  // An abort belongs to the whole batch: the hook returns the error and the result list is empty,
  // even though the first encode was allowed to start.
  EXPECT_EQ(nano_batch(m, u.pcm, u.counts), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(m.session->batch_results.empty());
  EXPECT_EQ(s->aborted, 1);
  // The session lives in the fixture and outlasts the local counter, so it must not keep the
  // callback.
  s->abort_callback = nullptr;
}

TEST_F(NanoBatch, FailedEncodeKeepsItsStatus) {
  ScriptedModel& m = scripted(slot, FunAsrNanoScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  transcribe::funasr_nano::FunAsrNanoFaults faults;
  // Counted from 0, so this is the middle of three; the rows on both sides must come through
  // unharmed.
  faults.fail_encode_item = 1;
  faults.status = TRANSCRIBE_ERR_OUT_OF_MEMORY;
  as_nano(m)->faults = &faults;
  Utterances u{8000, 8000, 8000};
  ASSERT_EQ(nano_batch(m, u.pcm, u.counts), 0);
  // faults is a local variable, so the session's pointer to it is cleared before the test ends.
  as_nano(m)->faults = nullptr;
  const auto& r = m.session->batch_results;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].text, "hello world");
  // The row carries the injected status itself, not a general failure code.
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(r[1].valid, 0);
  EXPECT_EQ(r[2].text, "hello world");
}

}  // namespace
