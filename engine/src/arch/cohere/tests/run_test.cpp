// Cohere runs through the C interface on scripted files (CPU), and the
// batch hook through the internal header.
#include "run_fixture.hpp"

#include "kit/engine/log_capture.hpp"

namespace {

using namespace cohere_test;
using testkit::CohereScript;

// Each test loads a scripted model whose decoder output is known beforehand, runs a generated tone
// through the C interface, and compares status, text and log with the script. The trace attached
// by the fixture shows what the results cannot: prompt ids, token budget, decoding strategy and
// cache builds. It reflects the latest run, so checks on it follow directly after that run.
TEST(CohereRun, HelloWorld) {
  Scripted m(CohereScript::kHelloWorld);
  ASSERT_TRUE(m.ok()) << m.load_status;
  ASSERT_EQ(m.run(tone(16000)), 0);
  EXPECT_EQ(text(m), "hello world");
  // The raw text keeps the leading space of the first token, which the final text drops.
  EXPECT_EQ(std::string(transcribe_result_raw_text(m.session)), " hello world");
  EXPECT_EQ(transcribe_result_timestamp_kind(m.session), 0);
  ASSERT_EQ(transcribe_result_n_segments(m.session), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_result_segment(m.session, 0, &seg), 0);
  EXPECT_EQ(seg.t0_ms, 0);
  // The segment ends at 0 although the audio lasts a second, as this result carries no timestamps.
  EXPECT_EQ(seg.t1_ms, 0);
  EXPECT_STREQ(seg.text, "hello world");
  transcribe_timings t;
  transcribe_timings_init(&t);
  ASSERT_EQ(transcribe_result_timings(m.session, &t), 0);
  EXPECT_GT(t.encode_ms, 0.0f);
  EXPECT_GT(t.decode_ms, 0.0f);
  EXPECT_EQ(m.trace.strategy, transcribe::cohere::DecodeStrategy::kPerToken);
  // Ten prompt tokens are the basis for the small context sizes in the limit tests. The assert
  // also guards the indexing below.
  ASSERT_EQ(m.trace.prompt_ids.size(), 10u);
  EXPECT_EQ(m.trace.prompt_ids[4], 6);  // <|en|>
  // 1 s: 13 encoder frames, far below the floor of 512; the cache leaves 1014.
  EXPECT_EQ(m.trace.budget, 512);
}

TEST(CohereRun, LanguageTokens) {
  Scripted m(CohereScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m.run(tone(8000), "de"), 0);
  // The language fills two neighbouring prompt slots, 4 and 5, and both must change with it.
  EXPECT_EQ(m.trace.prompt_ids[4], 7);
  EXPECT_EQ(m.trace.prompt_ids[5], 7);
  testkit::LogCapture log;
  EXPECT_EQ(m.run(tone(8000), "xx"), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "cohere run: unknown prompt token '<|xx|>'")) << log.dump();
  // Unlike xx, this name matches a token the prompt itself uses, so a lookup alone would accept
  // it. It needs its own refusal and message.
  EXPECT_EQ(m.run(tone(8000), "pnc"), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "cohere run: language 'pnc' names a control token of the prompt"))
      << log.dump();
}

TEST(CohereRun, StopsAndLimits) {
  {
    Scripted m(CohereScript::kEosFirst);
    ASSERT_TRUE(m.ok());
    // An end token straight away is a success with empty text and no segment, not an error.
    EXPECT_EQ(m.run(tone(8000)), 0);
    EXPECT_EQ(text(m), "");
    EXPECT_EQ(transcribe_result_n_segments(m.session), 0);
  }
  {
    Scripted m(CohereScript::kOneForever);
    ASSERT_TRUE(m.ok());
    testkit::LogCapture log;
    EXPECT_EQ(m.run(tone(8000)), TRANSCRIBE_ERR_OUTPUT_REPETITION);
    // The repeated block is cut back to a single copy, and the text survives the error status.
    EXPECT_EQ(text(m), "hello");
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "cohere run: output began repeating a 1-token block")) << log.dump();
  }
  {
    // Room for one new token after the prompt.
    Scripted m(CohereScript::kHelloWorld, 11);
    ASSERT_TRUE(m.ok());
    testkit::LogCapture log;
    EXPECT_EQ(m.run(tone(8000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(text(m), "hello");
    // A context of 11 less the 10 prompt tokens leaves 1.
    EXPECT_EQ(m.trace.budget, 1);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "cohere run: output truncated at 1 tokens")) << log.dump();
  }
  {
    // A context of 9 cannot hold even the 10 prompt tokens, so the run is refused before decoding.
    Scripted m(CohereScript::kHelloWorld, 9);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.run(tone(8000)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
  {
    testkit::CohereFixture f = testkit::cohere_script_fixture();
    f.pos_emb_max_len = 20;  // 20 x 80 ms
    Scripted m(testkit::cohere_scripted_gguf(CohereScript::kHelloWorld, f));
    ASSERT_TRUE(m.ok());
    testkit::LogCapture log;
    // 32000 samples become 26 encoder frames, above the 20 positions this file allows.
    EXPECT_EQ(m.run(tone(32000)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "cohere run: input too long — 26 encoder frames exceed the 20")) << log.dump();
    // The refusal must leave the session usable: 8000 samples give 7 frames and fit.
    EXPECT_EQ(m.run(tone(8000)), 0);
  }
}

// This script never ends by itself, so only the budget stops it, and the tokens produced up to
// then must be kept.
TEST(CohereRun, BudgetOfLongAudioAndNoEnd) {
  Scripted m(CohereScript::kNoEos);
  ASSERT_TRUE(m.ok());
  testkit::LogCapture log;
  // 30 s: 375 encoder frames of 80 ms give 360 tokens, raised to 512.
  EXPECT_EQ(m.run(tone(480000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << log.dump();
  EXPECT_EQ(m.trace.budget, 512);
  EXPECT_FALSE(text(m).empty());
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "output truncated at 512 tokens")) << log.dump();
}

TEST(CohereRun, AbortDuringDecodingKeepsTokens) {
  Scripted m(CohereScript::kNoEos);
  ASSERT_TRUE(m.ok());
  struct Counter {
    int calls = 0;
  } counter;
  // The lambda captures nothing, so its count travels through the user pointer. Calls 1 to 4
  // return false and the fifth asks to abort, late enough for some text to exist.
  m.cohere()->abort_callback = [](void* user) { return ++static_cast<Counter*>(user)->calls > 4; };
  m.cohere()->abort_user_data = &counter;
  EXPECT_EQ(m.run(tone(8000)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_FALSE(text(m).empty());
}

TEST(CohereRun, CacheReusedForSameLength) {
  Scripted m(CohereScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m.run(tone(8000)), 0);
  ASSERT_EQ(m.run(tone(8000, 0.05f)), 0);
  // Different samples of equal length share one cache; only the length matters.
  EXPECT_EQ(m.trace.cache_builds, 1);
  ASSERT_EQ(m.run(tone(16000)), 0);
  // Twice the audio gives 13 encoder frames instead of 7, which forces a rebuild.
  EXPECT_EQ(m.trace.cache_builds, 2);
  EXPECT_EQ(text(m), "hello world");
}

TEST(CohereRunBatch, SerialOnCpuEqualsRuns) {
  Scripted m(CohereScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  testkit::CohereFixture f = testkit::cohere_script_fixture();
  const std::vector<float> a = tone(8000), b = tone(12000, 0.05f);
  // The null entry with count 0 must fail alone, leaving its neighbours and the status of the
  // whole call untouched.
  const std::vector<const float*> pcm = {a.data(), nullptr, b.data()};
  const std::vector<int32_t> counts = {8000, 0, 12000};
  // The hook is called directly here, so the results are emptied first to make the count below
  // belong to this call.
  m.session->batch_results.clear();
  ASSERT_EQ(transcribe::cohere::run_batch(m.session, pcm.data(), counts.data(), 3, nullptr), 0);
  // On the processor the batch is worked through one item at a time.
  EXPECT_FALSE(m.trace.batched);
  ASSERT_EQ(m.session->batch_results.size(), 3u);
  EXPECT_EQ(m.session->batch_results[0].status, 0);
  EXPECT_EQ(m.session->batch_results[0].text, "hello world");
  EXPECT_EQ(m.session->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(m.session->batch_results[2].text, "hello world");
}

}  // namespace
