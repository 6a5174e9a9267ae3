// Granite runs through the C interface on scripted models (CPU): the main
// road, the plain prompt form, word times, speaker turns, translation, a
// transcript prefix, end of text first, the repetition guard and the
// budget stop, the room check, the cache's reuse, F32 caches and abort.
#include "arch/granite/tests/granite_test_util.hpp"

#include "kit/engine/log_capture.hpp"

namespace {

using namespace granite_test;
using testkit::GraniteScript;

class GraniteRun : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

TEST_F(GraniteRun, HelloWorldThroughTheCInterface) {
  // The capture starts before the model loads, so a failed load can print its own messages in the
  // assertion below.
  testkit::LogCapture log;
  ScriptedModel m(GraniteScript::kHelloWorld);
  ASSERT_TRUE(m.ok()) << log.dump();
  const Result r = run(m, audio(16000));
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.text, "Hello world");
  EXPECT_EQ(r.raw_text, "Hello world");
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.segments, std::vector<std::string>{"Hello world"});
  // 16000 samples are one second, and without time tags the single segment spans all of it, 0 to
  // 1000 ms.
  EXPECT_EQ(r.times, (std::vector<std::pair<int64_t, int64_t>>{{0, 1000}}));
  EXPECT_EQ(m.granite()->valid, 1);
  // 50 stacked frames give 4 windows of 3 audio embeddings.
  EXPECT_EQ(m.granite()->n_audio, 12);
  EXPECT_GT(m.granite()->mel_us, 0);
  EXPECT_GT(m.granite()->encode_us, 0);
  EXPECT_GT(m.granite()->decode_us, 0);
}

TEST_F(GraniteRun, PlainPromptFormWithoutTemplate) {
  testkit::GraniteFixture f = testkit::granite_scripted_fixture();
  // The template is emptied before the model is built from the fixture, so build_prompt finds none
  // and takes the USER/ASSISTANT form.
  f.chat_template.clear();
  ScriptedModel m(ScriptedModel::scripted(GraniteScript::kHelloWorld, f));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(run(m, audio(8000)).text, "Hello world");
  // A prefix has no place in the plain form.
  transcribe_run_params p = run_params();
  p.prefix = testkit::kGraniteScriptPrefix;
  testkit::LogCapture log;
  // The same prefix is accepted in TranslationAndPrefix, where the template is present; here the
  // run is refused with status 1 instead of dropping the prefix.
  EXPECT_EQ(run(m, audio(8000), &p).status, 1);
  EXPECT_TRUE(log.has(3, "granite: a transcript prefix needs the chat prompt form"));
}

TEST_F(GraniteRun, WordTimesAndSpeakerTurns) {
  {
    ScriptedModel m(GraniteScript::kWordTags);
    ASSERT_TRUE(m.ok());
    transcribe_run_params p = run_params();
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    const Result r = run(m, audio(16000), &p);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "hello world");
    EXPECT_EQ(r.raw_text, "hello[T:45] world [T:82]");
    EXPECT_EQ(r.kind, TRANSCRIBE_TIMESTAMPS_WORD);
    // Tags count centiseconds, so 82 becomes 820 ms. The segment ends with its last tagged word,
    // not with the audio at 1000 ms.
    EXPECT_EQ(r.times, (std::vector<std::pair<int64_t, int64_t>>{{0, 820}}));
    ASSERT_EQ(transcribe_result_n_words(m.session), 2);
    transcribe_word w;
    transcribe_word_init(&w);
    ASSERT_EQ(transcribe_result_word(m.session, 1, &w), 0);
    EXPECT_STREQ(w.text, "world");
    // A tag gives only the end of a word; the start is the end of the word before it, here 45
    // centiseconds or 450 ms.
    EXPECT_EQ(w.t0_ms, 450);
    EXPECT_EQ(w.t1_ms, 820);
  }
  {
    // Output without any time tag under word times stays one plain segment.
    ScriptedModel m(GraniteScript::kHelloWorld);
    ASSERT_TRUE(m.ok());
    // Without this capability the word-time request would be ignored when the prompt is built, and
    // the fallback for missing tags would not be tested.
    ASSERT_EQ(m.model->caps.max_timestamp_kind, TRANSCRIBE_TIMESTAMPS_WORD);
    transcribe_run_params p = run_params();
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    const Result r = run(m, audio(16000), &p);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "Hello world");
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.times, (std::vector<std::pair<int64_t, int64_t>>{{0, 1000}}));
    EXPECT_EQ(transcribe_result_n_words(m.session), 0);
  }
  {
    ScriptedModel m(GraniteScript::kSpeakers);
    ASSERT_TRUE(m.ok());
    transcribe_run_params p = run_params();
    p.diarize = 2;
    const Result r = run(m, audio(16000), &p);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "hello world yes");
    // Each speaker tag opens a new segment and is cut from the text; the full text joins the
    // segments with a blank.
    EXPECT_EQ(r.segments, (std::vector<std::string>{"hello world", "yes"}));
    EXPECT_EQ(transcribe_result_n_speaker_segments(m.session), 2);
  }
}

TEST_F(GraniteRun, TranslationAndPrefix) {
  {
    ScriptedModel m(GraniteScript::kTranslate);
    ASSERT_TRUE(m.ok());
    transcribe_run_params p = run_params();
    p.task = 1;
    p.target_language = "fr";
    const Result r = run(m, audio(8000), &p);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "Bonjour");
  }
  ScriptedModel m(GraniteScript::kHelloWorld);
  ASSERT_TRUE(m.ok());
  transcribe_run_params p = run_params();
  p.prefix = testkit::kGraniteScriptPrefix;
  const Result r = run(m, audio(8000), &p);
  ASSERT_EQ(r.status, 0);
  // The caller already has the prefix, so text holds only what was generated after it, while
  // raw_text keeps prefix and continuation together.
  EXPECT_EQ(r.text, "world");
  EXPECT_EQ(r.raw_text, "Hi world");
}

// An end token as the first output is a normal result, not an error: status 0, a valid result and
// an empty text.
TEST_F(GraniteRun, EndOfTextFirstGivesAnEmptyText) {
  ScriptedModel m(GraniteScript::kEosFirst);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(8000));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(m.granite()->valid, 1);
}

TEST_F(GraniteRun, RepetitionGuardAndBudgetStop) {
  testkit::LogCapture log;
  {
    ScriptedModel m(GraniteScript::kCycle5);
    ASSERT_TRUE(m.ok());
    const Result r = run(m, audio(8000));
    // The repetition stop is an error status, yet the text is still delivered, cut back to one
    // block, and both the truncated and the repetition flag are set.
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_REPETITION);
    EXPECT_EQ(r.text, "abcde");  // one copy of the block kept
    EXPECT_EQ(m.granite()->truncated, 1);
    EXPECT_EQ(m.granite()->repetition, 1);
    EXPECT_TRUE(log.has(2, "granite run: output began repeating a 5-token block")) << log.dump();
  }
  {
    ScriptedModel m(GraniteScript::kCycle70);
    ASSERT_TRUE(m.ok());
    const Result r = run(m, audio(8000));
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(m.granite()->truncated, 1);
    // This output does not trip the guard, so decoding goes on to the 256-token budget; truncated
    // without repetition tells the two stops apart.
    EXPECT_EQ(m.granite()->repetition, 0);
    EXPECT_TRUE(log.has(2, "granite run: output truncated at 256 tokens")) << log.dump();
    EXPECT_TRUE(log.has(2, "granite run: dropped")) << log.dump();
    // The expected text is built for the length that came back, so the exact cut point stays open
    // while the kept part must match the script from its start. The size check after it shows that
    // a tail was dropped.
    EXPECT_EQ(r.text, testkit::granite_script_text(GraniteScript::kCycle70, static_cast<int>(r.text.size())));
    EXPECT_LT(r.text.size(), 256u);
  }
}

TEST_F(GraniteRun, TooLongAudioAndCacheReuse) {
  testkit::GraniteFixture f = testkit::granite_scripted_fixture();
  // 300 audio embeddings and 256 output tokens need 556 positions, more than these 512 even
  // without the prompt.
  f.positions = 512;
  ScriptedModel m(ScriptedModel::scripted(GraniteScript::kHelloWorld, f));
  ASSERT_TRUE(m.ok());
  testkit::LogCapture log;
  // 30 s: 300 audio embeddings and the prompt leave no room for 256 tokens.
  EXPECT_EQ(run(m, audio(16000 * 30)).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.has(3, "granite run: input too long")) << log.dump();

  // A second model with the fixture's own position count is needed, because the 20 s run below
  // would need 200 embeddings and 256 tokens next to the prompt.
  ScriptedModel big(GraniteScript::kHelloWorld);
  ASSERT_TRUE(big.ok());
  // The long run comes first so that the cache is already large enough for the short one after it;
  // in the other order the second run could need a bigger cache and reuse would not show.
  ASSERT_EQ(run(big, audio(16000 * 8)).status, 0);
  const ggml_tensor* first = big.granite()->kv.k;
  const int32_t len = big.granite()->kv.n_ctx;
  ASSERT_EQ(run(big, audio(8000)).status, 0);
  EXPECT_EQ(big.granite()->kv.k, first);
  EXPECT_EQ(big.granite()->kv.n_ctx, len);
  ASSERT_EQ(run(big, audio(16000 * 20)).status, 0);
  // Growth is read from the context length, because a freed and newly allocated tensor may have
  // the same address as before.
  EXPECT_GT(big.granite()->kv.n_ctx, len);
}

TEST_F(GraniteRun, F32CacheAndAbort) {
  ScriptedModel m(ScriptedModel::scripted(GraniteScript::kHelloWorld), TRANSCRIBE_BACKEND_CPU, 1);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(run(m, audio(8000)).text, "Hello world");
  EXPECT_EQ(m.granite()->kv.k->type, GGML_TYPE_F32);
  // The callback lets this many calls pass and then answers true from there on. With 2, calls one
  // and two return false and the third aborts, so the passes stop the run at four successive
  // polls.
  for (int after : {0, 1, 2, 3}) {
    SCOPED_TRACE(after);
    // Static variables can be used by a lambda that captures nothing. They keep their values
    // between passes, which is why both are set again before each run.
    static int calls;
    static int limit;
    calls = 0;
    limit = after;
    m.granite()->abort_callback = [](void*) { return calls++ >= limit; };
    EXPECT_EQ(run(m, audio(8000)).status, TRANSCRIBE_ERR_ABORTED);
    m.granite()->abort_callback = nullptr;
    // The aborted flag is cleared by hand and the callback removed, so the status of the next pass
    // comes from its own callback and not from this one.
    m.granite()->aborted = 0;
  }
}

}  // namespace
