// Granite batches through the batch hook (CPU, flash on): each utterance
// equals its single run, failing items keep their status while the others
// decode, keywords that do not fit send the batch serial, and the batched
// cache is reused for the same shape.
#include "arch/granite/tests/granite_test_util.hpp"

#include "kit/engine/log_capture.hpp"

namespace {

using namespace granite_test;
using testkit::GraniteScript;

class GraniteRunBatch : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

transcribe_status batch(ScriptedModel& m, const std::vector<const float*>& pcm, const std::vector<int32_t>& counts,
                        const transcribe_run_params* params = nullptr) {
  // The tests call this several times on one session, so results are cleared first; the size
  // checks then count only what the current batch produced.
  m.session->batch_results.clear();
  return transcribe::granite::run_batch(m.session, pcm.data(), counts.data(), static_cast<int32_t>(pcm.size()),
                                        params);
}

TEST_F(GraniteRunBatch, EachUtteranceEqualsItsSingleRun) {
  // kCycle5 belongs here because its single run on 8000 samples ends in a repetition status, so
  // the batch has to carry a non-zero status for an item that still has text.
  for (GraniteScript script : {GraniteScript::kHelloWorld, GraniteScript::kSpeakers, GraniteScript::kCycle5}) {
    ScriptedModel m(script);
    ASSERT_TRUE(m.ok());
    // Three different lengths, the longest in the middle, put rows of unequal audio side by side
    // in one batch, and distinct amplitudes keep the inputs apart.
    const std::vector<float> a = audio(8000), b = audio(24000, 0.03f), c = audio(16000, 0.07f);
    for (bool prefix : {false, true}) {
      // Four passes in all: each script without a prefix, and the hello-world script once more
      // with one.
      if (prefix && script != GraniteScript::kHelloWorld) continue;
      SCOPED_TRACE(testing::Message() << static_cast<int>(script) << " prefix " << prefix);
      transcribe_run_params p = run_params();
      if (script == GraniteScript::kSpeakers) p.diarize = 2;
      if (prefix) p.prefix = testkit::kGraniteScriptPrefix;
      std::vector<Result> singles;
      for (const auto* x : {&a, &b, &c}) singles.push_back(run(m, *x, &p));
      ASSERT_EQ(batch(m, {a.data(), b.data(), c.data()}, {8000, 24000, 16000}, &p), 0);
      ASSERT_EQ(m.session->batch_results.size(), 3u);
      // A serial run would match the singles trivially, so the equality below says something about
      // batched decoding only once the batched cache is known to exist.
      EXPECT_NE(m.granite()->kv_batched.k, nullptr);
      for (size_t i = 0; i < 3; ++i) {
        const transcribe::UtteranceResult& r = m.session->batch_results[i];
        // The status is compared with the single run, not with 0, because a repetition stop is a
        // legitimate result here and still leaves the item valid.
        EXPECT_EQ(r.status, singles[i].status) << i;
        EXPECT_EQ(r.text, singles[i].text) << i;
        EXPECT_EQ(r.raw_text, singles[i].raw_text) << i;
        EXPECT_EQ(r.segments.size(), singles[i].segments.size()) << i;
        EXPECT_EQ(r.valid, 1);
      }
    }
  }
}

TEST_F(GraniteRunBatch, FailingItemsKeepTheirStatus) {
  testkit::GraniteFixture f = testkit::granite_scripted_fixture();
  // With 512 positions the 30 s item cannot fit: its 300 audio embeddings plus room for 256 output
  // tokens already make 556, before any prompt token.
  f.positions = 512;
  ScriptedModel m(ScriptedModel::scripted(GraniteScript::kHelloWorld, f));
  ASSERT_TRUE(m.ok());
  const std::vector<float> good = audio(8000), tiny = audio(100), longer = audio(16000 * 30);
  testkit::LogCapture log;
  // The call returns 0 although three of its four items fail; failures are reported per item. The
  // null item keeps a plausible count of 8000, so it is the pointer that fails it.
  ASSERT_EQ(batch(m, {good.data(), nullptr, tiny.data(), longer.data()}, {8000, 8000, 100, 16000 * 30}), 0);
  const auto& r = m.session->batch_results;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[0].text, "Hello world");
  EXPECT_EQ(r[1].status, 1);
  EXPECT_EQ(r[2].status, 1);
  EXPECT_EQ(r[3].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(r[3].valid, 0);
  // The message names the item by its place in the caller's list, 3, not by its place among the
  // items that could be decoded.
  EXPECT_TRUE(log.has(3, "granite run_batch: utterance 3 input too long")) << log.dump();

  // With no decodable item left the batch call still succeeds and gives one result per input.
  ASSERT_EQ(batch(m, {nullptr, tiny.data()}, {8000, 100}), 0);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  for (const auto& x : m.session->batch_results) {
    EXPECT_EQ(x.status, 1);
    EXPECT_TRUE(x.text.empty());
  }
}

TEST_F(GraniteRunBatch, SerialWhenOneUtteranceOrKeywordsDoNotFit) {
  testkit::GraniteFixture f = testkit::granite_scripted_fixture();
  f.positions = 720;
  ScriptedModel m(ScriptedModel::scripted(GraniteScript::kHelloWorld, f));
  ASSERT_TRUE(m.ok());
  // At 50 stacked frames a second, 12 s make 600 frames, which fill 40 windows of 3 embeddings:
  // the longest item's 120 that sets the keyword room below.
  const std::vector<float> a = audio(8000), b = audio(16000 * 12);
  ASSERT_EQ(batch(m, {a.data()}, {8000}), 0);
  // The batched cache outlives a call, as the reuse test shows, so a null pointer here and after
  // the second batch means that neither call created it.
  EXPECT_EQ(m.granite()->kv_batched.k, nullptr);
  EXPECT_EQ(m.session->batch_results.at(0).text, "Hello world");
  // 120 audio embeddings leave 720 - 120 - 320 = 280 keyword tokens; the
  // shared prompt fits more from the whole context.
  std::vector<std::string> words(60, "alphabetical");
  std::vector<const char*> terms;
  // The pointers refer to the strings inside words, so words must not be changed or destroyed
  // until the batch has returned.
  for (const auto& w : words) terms.push_back(w.c_str());
  transcribe_run_params p = run_params();
  p.vocabulary = terms.data();
  p.n_vocabulary = static_cast<int32_t>(terms.size());
  ASSERT_EQ(batch(m, {a.data(), b.data()}, {8000, 16000 * 12}, &p), 0);
  EXPECT_EQ(m.granite()->kv_batched.k, nullptr);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
}

TEST_F(GraniteRunBatch, BatchedCacheReusedForTheSameShape) {
  ScriptedModel m(GraniteScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  const std::vector<float> a = audio(8000);
  ASSERT_EQ(batch(m, {a.data(), a.data()}, {8000, 8000}), 0);
  const ggml_tensor* first = m.granite()->kv_batched.k;
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(batch(m, {a.data(), a.data()}, {8000, 8000}), 0);
  // An unchanged tensor pointer shows that the second batch of two kept the cache instead of
  // allocating again.
  EXPECT_EQ(m.granite()->kv_batched.k, first);
  ASSERT_EQ(batch(m, {a.data(), a.data(), a.data()}, {8000, 8000, 8000}), 0);
  // For the third batch the sequence count is checked rather than the pointer, since a new
  // allocation could land on the old address.
  EXPECT_EQ(m.granite()->kv_batched_n_seq, 3);
  for (const auto& r : m.session->batch_results) EXPECT_EQ(r.text, "Hello world");
}

}  // namespace
