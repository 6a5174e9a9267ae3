// Canary runs through the C interface on scripted files (CPU): the text and
// raw text, special tags, translation prompts, the budget, the stops of the
// decode, the fit and length refusals, abort, cache reuse, and batches.
#include "canary_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <cstdlib>

namespace {

using namespace canary_test;
using namespace testkit;

// Runs whole transcriptions on files whose decoder plays back a chosen token script, so text,
// status, log lines and trace can be compared with exact values. This helper applies edit to the
// fixture before the file is built. The script is tied to the length of the prompt, so a test that
// adds a prefix must pass the longer prompt_length. Loaded then opens the file, optionally with a
// context limit, and each run leaves its text in the session and its prompt, budget and strategy
// in the trace.
GgufBuilder scripted(CanaryScript s, CanaryLayout l = CanaryLayout::kSingleSp, int prompt_length = -1,
                     std::function<void(CanaryFixture&)> edit = nullptr) {
  CanaryFixture f = canary_script_fixture(l);
  if (edit) edit(f);
  return canary_scripted_gguf(s, f, prompt_length);
}

// The target counts only because the task is set to 1 as well; with task 0 it would be ignored.
transcribe_run_params translate(const char* source, const char* target) {
  transcribe_run_params rp = Loaded::params(source);
  rp.task = 1;
  rp.target_language = target;
  return rp;
}

TEST(CanaryRun, HelloWorldInEveryLayout) {
  init_backends();
  struct Case {
    const char* what;
    CanaryLayout layout;
    const char* prefix;
    int prompt_length;
    const char* raw;
  };
  // The prefix adds its own tokens to the bare prompt: 10 + 1 for "hello" in single_sp, and 9 + 2
  // for "hello world" in the prefix table. The raw text starts with the prefix, followed by the
  // scripted words.
  const Case cases[] = {
      {"canary", CanaryLayout::kCanary, nullptr, 5, " hello world"},
      {"canary2 single_sp", CanaryLayout::kSingleSp, nullptr, 10, " hello world"},
      {"canary2 prefix table", CanaryLayout::kPrefixTable, nullptr, 9, " hello world"},
      {"single_sp with a prefix", CanaryLayout::kSingleSp, "hello", 11, " hello hello world"},
      {"prefix table with a prefix", CanaryLayout::kPrefixTable, "hello world", 11, " hello world hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loaded m(scripted(CanaryScript::kHelloWorld, c.layout, c.prompt_length));
    ASSERT_TRUE(m.ok());
    testkit::LogCapture log;
    ASSERT_EQ(m.run(tone(16000), Loaded::params("en", c.prefix)), 0) << log.dump();
    // The plain text has neither the prefix nor the leading space, so it is the same in every
    // case.
    EXPECT_EQ(m.text(), "hello world");
    EXPECT_EQ(std::string(transcribe_result_raw_text(m.session)), c.raw);
    // Confirms that the length the file was scripted for is the length the run really used.
    EXPECT_EQ(static_cast<int>(m.trace.prompt_ids.size()), c.prompt_length);
    EXPECT_EQ(m.trace.strategy, DecodeStrategy::kPerToken);
    ASSERT_EQ(transcribe_result_n_segments(m.session), 1);
    transcribe_segment seg{};
    seg.struct_size = sizeof seg;
    ASSERT_EQ(transcribe_result_segment(m.session, 0, &seg), 0);
    // No timestamps are produced, so the single segment covers the whole text with both times at
    // 0.
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 0);
    EXPECT_EQ(transcribe_result_timestamp_kind(m.session), 0);
    EXPECT_EQ(m.canary()->valid, 1);
  }
}

TEST(CanaryRun, SpecialTagsAreKeptOnRequest) {
  init_backends();
  Loaded m(scripted(CanaryScript::kHelloPncWorld));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m.run(tone(16000)), 0);
  EXPECT_EQ(m.text(), "hello world");
  // The raw text keeps the tag even though the request did not ask for special tags; only the
  // plain text drops it.
  EXPECT_EQ(std::string(transcribe_result_raw_text(m.session)), " hello<|pnc|> world");
  transcribe_run_params rp = Loaded::params("en");
  rp.keep_special_tags = 1;
  ASSERT_EQ(m.run(tone(16000), rp), 0);
  // Keeping the tags does not keep the leading space, which is still trimmed.
  EXPECT_EQ(m.text(), "hello<|pnc|> world");
}

TEST(CanaryRun, TranslationPromptsAndPairs) {
  init_backends();
  Loaded m(scripted(CanaryScript::kHelloWorld, CanaryLayout::kCanary, 5,
                    [](CanaryFixture& f) { f.pairs = {"en>de", "ru>en"}; }));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m.run(tone(16000), translate("en", "de")), 0);
  EXPECT_EQ(m.trace.prompt_ids,
            (std::vector<int32_t>{kCanarySot, kCanaryEn, kCanaryTranslate, kCanaryDe, kCanaryPnc}));
  EXPECT_EQ(m.text(), "hello world");
  testkit::LogCapture log;
  // Both codes occur in the list, de as a target and ru as a source, but never as this pair, so
  // the refusal is about the pair and not the languages.
  EXPECT_EQ(m.run(tone(16000), translate("de", "ru")), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
}

TEST(CanaryRun, StopsOfTheDecode) {
  init_backends();
  {
    SCOPED_TRACE("eos at once");
    Loaded m(scripted(CanaryScript::kEosFirst));
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m.run(tone(16000)), 0);
    EXPECT_EQ(m.text(), "");
    // An immediate end of stream is a success with an empty result: status 0, no segment, and
    // valid stays 0.
    EXPECT_EQ(transcribe_result_n_segments(m.session), 0);
    EXPECT_EQ(m.canary()->valid, 0);
  }
  {
    SCOPED_TRACE("one second, 1024 positions, 5-token prompt");
    Loaded m(scripted(CanaryScript::kHelloWorld, CanaryLayout::kCanary));
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m.run(tone(16000)), 0);
    // The context would leave 1024 - 5 = 1019 positions, so the 512 is a separate cap and not the
    // room left.
    EXPECT_EQ(m.trace.budget, 512);
  }
  {
    SCOPED_TRACE("one token for ever");
    Loaded m(scripted(CanaryScript::kOneForever));
    ASSERT_TRUE(m.ok());
    testkit::LogCapture log;
    EXPECT_EQ(m.run(tone(16000)), TRANSCRIBE_ERR_OUTPUT_REPETITION);
    // The repeats are cut down to a single copy, and the text is still delivered along with the
    // error status.
    EXPECT_EQ(m.text(), "hello");
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "canary run: output began repeating a 1-token block")) << log.dump();
  }
  {
    SCOPED_TRACE("no eos");
    Loaded m(scripted(CanaryScript::kNoEos, CanaryLayout::kCanary));
    ASSERT_TRUE(m.ok());
    testkit::LogCapture log;
    EXPECT_EQ(m.run(tone(16000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "canary run: output truncated at 512 tokens")) << log.dump();
    EXPECT_FALSE(m.text().empty());
  }
  {
    // Three copies of a 20-token block: too few for the per-token guard,
    // enough for the one at the budget stop.
    SCOPED_TRACE("a repeating tail at the budget stop");
    // A context of 105 less the 5-token prompt gives a budget of 100. The last 60 tokens are three
    // copies of the block; two copies, 40 tokens, are dropped and one is kept.
    Loaded m(scripted(CanaryScript::kRepeatTail, CanaryLayout::kCanary), 105);
    ASSERT_TRUE(m.ok());
    testkit::LogCapture log;
    EXPECT_EQ(m.run(tone(16000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(m.trace.budget, 100);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "canary run: dropped 40 tokens of a repeating 20-token block at the budget stop"))
        << log.dump();
    // The per-token guard must stay silent, otherwise this case would not reach the check at the
    // budget stop.
    EXPECT_FALSE(log.has(TRANSCRIBE_LOG_WARN, "output began repeating")) << log.dump();
  }
  {
    SCOPED_TRACE("the decoder context ends the decode");
    Loaded m(scripted(CanaryScript::kNoEos, CanaryLayout::kCanary), 40);
    ASSERT_TRUE(m.ok());
    testkit::LogCapture log;
    EXPECT_EQ(m.run(tone(16000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // Here the context is the tighter limit: 40 - 5 = 35, well below 512.
    EXPECT_EQ(m.trace.budget, 35);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "output truncated at 35 tokens")) << log.dump();
  }
}

TEST(CanaryRun, RefusalsBeforeAndDuringTheRun) {
  init_backends();
  {
    // The core's check refuses before any feature or cache is made.
    SCOPED_TRACE("a 10-token prompt against n_ctx 8");
    // The bare prompt of this layout has 9 tokens and "hello" adds one, hence 10 against 8.
    Loaded m(scripted(CanaryScript::kHelloWorld, CanaryLayout::kPrefixTable), 8);
    ASSERT_TRUE(m.ok());
    testkit::LogCapture log;
    EXPECT_EQ(m.run(tone(16000), Loaded::params("en", "hello")), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "a 10-token decoder prompt does not fit the 8-token")) << log.dump();
    EXPECT_EQ(m.canary()->kv.ctx, nullptr);
    EXPECT_TRUE(m.canary()->features.empty());
    // Without a prefix the run itself repeats the test with its prompt.
    log.clear();
    EXPECT_EQ(m.run(tone(16000)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "a 9-token decoder prompt does not fit the 8-token")) << log.dump();
    EXPECT_EQ(m.canary()->kv.ctx, nullptr);
  }
  {
    SCOPED_TRACE("audio past pos_emb_max_len");
    // An encoder frame spans 8 * 160 = 1280 samples, so 16000 samples give 12 full frames and a
    // partial one: 13, over the limit of 5.
    Loaded m(scripted(CanaryScript::kHelloWorld, CanaryLayout::kSingleSp, -1,
                      [](CanaryFixture& f) { f.pos_emb_max_len = 5; }));
    ASSERT_TRUE(m.ok());
    testkit::LogCapture log;
    EXPECT_EQ(m.run(tone(16000)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary run: input too long — 13 encoder frames exceed the 5")) << log.dump();
  }
  {
    SCOPED_TRACE("a language without token");
    Loaded m(scripted(CanaryScript::kHelloWorld, CanaryLayout::kSingleSp, -1,
                      [](CanaryFixture& f) { f.general_languages = {}; }));
    ASSERT_TRUE(m.ok());
    testkit::LogCapture log;
    EXPECT_EQ(m.run(tone(16000), Loaded::params("fr")), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary run: source language 'fr' has no token id (model supports 0 langs)"))
        << log.dump();
  }
  {
    SCOPED_TRACE("abort during decoding");
    Loaded m(scripted(CanaryScript::kNoEos));
    ASSERT_TRUE(m.ok());
    struct Counter {
      int calls = 0;
    } counter;
    // The first four calls return false and the fifth asks to stop, which lets the run get into
    // the decode. The lambda captures nothing, as a C callback requires, so the count travels
    // through abort_user_data.
    m.canary()->abort_callback = [](void* user) { return ++static_cast<Counter*>(user)->calls > 4; };
    m.canary()->abort_user_data = &counter;
    EXPECT_EQ(m.run(tone(16000)), TRANSCRIBE_ERR_ABORTED);
    // Text decoded before the abort stays available, which also proves that the stop came after
    // decoding had begun.
    EXPECT_FALSE(m.text().empty());
  }
}

TEST(CanaryRun, CacheReusedForTheSameLength) {
  init_backends();
  Loaded m(scripted(CanaryScript::kHelloWorld));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m.run(tone(8000)), 0);
  // Different samples of the same length: the cache is kept by length, not content, so the count
  // stays at 1.
  ASSERT_EQ(m.run(tone(8000, 0.05f)), 0);
  EXPECT_EQ(m.trace.cache_builds, 1);
  ASSERT_EQ(m.run(tone(16000)), 0);
  // The counter runs on across runs, so 2 means exactly one rebuild, caused by the longer audio.
  EXPECT_EQ(m.trace.cache_builds, 2);
  EXPECT_EQ(m.text(), "hello world");
}

TEST(CanaryRunBatch, SerialOnTheProcessorEqualsRuns) {
  init_backends();
  Loaded m(scripted(CanaryScript::kHelloWorld, CanaryLayout::kSingleSp, 11,
                    [](CanaryFixture& f) { f.pos_emb_max_len = 20; }));
  ASSERT_TRUE(m.ok());
  // A prefix reaches every decode of the batch.
  const transcribe_run_params rp = Loaded::params("en", "hello");
  const std::vector<float> a = tone(8000), b = tone(12000, 0.05f), longer = tone(48000);
  // The null entry with count 0 and the 48000 samples, about 38 encoder frames against a limit of
  // 20, are meant to fail. They sit between two good utterances to show that a failure does not
  // stop the ones after it.
  const std::vector<const float*> pcm = {a.data(), nullptr, longer.data(), b.data()};
  const std::vector<int32_t> counts = {8000, 0, 48000, 12000};
  m.canary()->batch_results.clear();
  // The call itself returns 0 although two utterances fail; each failure is reported only in that
  // utterance's own status.
  ASSERT_EQ(transcribe::canary::run_batch(m.session, pcm.data(), counts.data(), 4, &rp), 0);
  EXPECT_FALSE(m.trace.batched);
  const auto& r = m.canary()->batch_results;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[0].text, "hello world");
  EXPECT_EQ(r[0].raw_text, " hello hello world");
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(r[2].text.empty());
  EXPECT_EQ(r[3].text, "hello world");
  // One utterance: serial too.
  m.canary()->batch_results.clear();
  // The same arrays with a count of 1, so only the first utterance is read.
  ASSERT_EQ(transcribe::canary::run_batch(m.session, pcm.data(), counts.data(), 1, &rp), 0);
  ASSERT_EQ(m.canary()->batch_results.size(), 1u);
  EXPECT_EQ(m.canary()->batch_results[0].text, "hello world");
}

}  // namespace
