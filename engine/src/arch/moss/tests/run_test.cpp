// MOSS runs through the C interface on scripted models (CPU): speaker
// segments under the diarize and timestamp options, the untagged and empty
// transcripts, the context budget, chunked prefill, long audio, hotwords,
// abort and the repetition guard.
#include "moss_test_util.hpp"

#include "causal_lm/causal_lm.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <cstdlib>

namespace {

using namespace moss_test;
using testkit::MossScript;
using Times = std::vector<std::pair<int64_t, int64_t>>;
using Speakers = std::vector<std::tuple<int64_t, int64_t, int32_t>>;

// Fixture for the runs below. SetUp registers the CPU backends before a model is loaded. TearDown
// removes the chunk variable that one test sets, and does so even when an ASSERT leaves that test
// early, so a small chunk size can't leak into a later test of the same process.
class MossRun : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
  void TearDown() override { unsetenv("TRANSCRIBE_PREFILL_CHUNK"); }
};

// One model and one buffer run three times with only the options changed, so a difference between
// the results comes from the options and not from the decoded tokens.
TEST_F(MossRun, SpeakerSegmentsUnderTheRunOptions) {
  testkit::LogCapture log;
  ScriptedModel m(MossScript::kSpeakers);
  ASSERT_TRUE(m.ok()) << log.dump();
  const std::vector<float> pcm = audio(64000);
  const transcribe_run_params on = run_params(true, 1);
  const Result r = run(m, pcm, &on);
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.text, "Hello there. Hi!");
  EXPECT_EQ(r.raw_text, testkit::moss_script_text(MossScript::kSpeakers));
  EXPECT_EQ(r.segments, (std::vector<std::string>{"Hello there.", "Hi!"}));
  EXPECT_EQ(r.times, (Times{{0, 2480}, {2480, 3100}}));
  EXPECT_EQ(r.speakers, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(r.speaker_segments, (Speakers{{0, 2480, 1}, {2480, 3100, 2}}));
  EXPECT_EQ(r.kind, 2);
  // A completed run leaves valid at 1. The context and abort tests expect 0 after their errors.
  EXPECT_EQ(m.moss()->valid, 1);
  // 50 windows of two placeholders each.
  EXPECT_EQ(m.moss()->audio_embd.size(), 100u * 16u);

  // Without diarization the transcript is still split at the speaker tags and keeps its times.
  // Only the speaker ids drop to 0 and the speaker list stays empty.
  const transcribe_run_params plain = run_params(false, 1);
  const Result p = run(m, pcm, &plain);
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.speakers, (std::vector<int32_t>{0, 0}));
  EXPECT_TRUE(p.speaker_segments.empty());
  EXPECT_EQ(p.times, (Times{{0, 2480}, {2480, 3100}}));

  // Without timestamps the times are zeroed and the kind is 0, while the speaker ids survive: the
  // two options act independently.
  const transcribe_run_params untimed = run_params(true, TRANSCRIBE_TIMESTAMPS_NONE);
  const Result u = run(m, pcm, &untimed);
  ASSERT_EQ(u.status, 0);
  EXPECT_EQ(u.times, (Times{{0, 0}, {0, 0}}));
  EXPECT_EQ(u.kind, 0);
  EXPECT_EQ(u.speakers, (std::vector<int32_t>{1, 2}));
}

TEST_F(MossRun, UntaggedAndEmptyTranscripts) {
  const transcribe_run_params on = run_params(true, 1);
  {
    // Without a tag the text is not trimmed, so the leading space stays, and one segment covers
    // the audio: 24000 samples at 16 per millisecond give 1500 ms. The kind is 0 although
    // timestamps were requested.
    ScriptedModel m(MossScript::kNoTag);
    ASSERT_TRUE(m.ok());
    const Result r = run(m, audio(24000), &on);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.text, " Hello there. Hi!");
    EXPECT_EQ(r.segments, std::vector<std::string>{" Hello there. Hi!"});
    EXPECT_EQ(r.times, (Times{{0, 1500}}));
    EXPECT_EQ(r.kind, 0);
    EXPECT_TRUE(r.speaker_segments.empty());
  }
  {
    // An end token as the first output is a success, not an error. The result still holds one
    // segment, empty and 500 ms long, rather than an empty list.
    ScriptedModel m(MossScript::kEosFirst);
    ASSERT_TRUE(m.ok());
    const Result r = run(m, audio(8000), &on);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.raw_text, "");
    EXPECT_EQ(r.segments, std::vector<std::string>{""});
    EXPECT_EQ(r.times, (Times{{0, 500}}));
  }
}

// The prompt of n samples: prefix 3, suffix 6, two placeholders a window
// (one for a half window) and a marker digit every 25 placeholders.
int prompt_length(int n_samples) {
  int placeholders = 0;
  // The last window counts by what is left: 641 samples or more give two placeholders, fewer give
  // one. For 16000 samples, 12 full windows leave 640, one short of the limit, so the count is 12
  // x 2 + 1 = 25.
  for (int b = 0; b < n_samples; b += 1280) placeholders += n_samples - b >= 641 ? 2 : 1;
  int markers = 0;
  // A marker costs one token per decimal digit, so markers 1 to 9 add one token and markers from
  // 10 on add two.
  for (int f = 1; f <= placeholders / 25; ++f) markers += static_cast<int>(std::to_string(f).size());
  return 3 + placeholders + markers + 6;
}

TEST_F(MossRun, ContextBudget) {
  testkit::LogCapture log;
  // 1280 x 50 samples: 100 placeholders and 4 markers, a prompt of 113.
  const int n = 64000;
  const int T_prompt = prompt_length(n);
  ASSERT_EQ(T_prompt, 113);
  {
    // The full generation budget of 256 is reserved on top of the prompt, however short the
    // transcript turns out. 113 + 256 = 369 is the smallest context that accepts this audio; the
    // second model has 368 and must refuse it.
    ScriptedModel m(testkit::moss_scripted_gguf(MossScript::kSpeakers), TRANSCRIBE_BACKEND_CPU, 0, T_prompt + 256);
    ASSERT_TRUE(m.ok());
    const transcribe_run_params on = run_params(true, 1);
    EXPECT_EQ(run(m, audio(n), &on).status, 0) << log.dump();
  }
  ScriptedModel m(testkit::moss_scripted_gguf(MossScript::kSpeakers), TRANSCRIBE_BACKEND_CPU, 0, T_prompt + 255);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(n));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(m.moss()->valid, 0);
  // The dash is spelled as its three UTF-8 bytes. The space after the last escape matters, since a
  // hex digit there would be read as part of it.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "moss run: input too long \xE2\x80\x94 113 prompt + 256 generation exceed "
                                            "the 368-token context."))
      << log.dump();
}

// Checks both sides of the chunk limit: a chunk equal to the 113-token prompt keeps a single graph
// and logs nothing, while 112 splits the prompt into 112 + 1. Text and times must not depend on
// the split.
TEST_F(MossRun, ChunkedPrefillGivesTheSameText) {
  testkit::LogCapture log;
  ScriptedModel m(MossScript::kSpeakers);
  ASSERT_TRUE(m.ok());
  const transcribe_run_params on = run_params(true, 1);
  const std::vector<float> pcm = audio(64000);
  const int T_prompt = prompt_length(64000);
  const std::string at = std::to_string(T_prompt);
  const std::string below = std::to_string(T_prompt - 1);
  // The variable takes effect at the next run of the same model, so it can be changed between runs
  // here without a new process or session.
  setenv("TRANSCRIBE_PREFILL_CHUNK", at.c_str(), 1);
  const Result one = run(m, pcm, &on);
  ASSERT_EQ(one.status, 0);
  EXPECT_FALSE(log.has(TRANSCRIBE_LOG_DEBUG, "moss prefill:")) << log.dump();
  setenv("TRANSCRIBE_PREFILL_CHUNK", below.c_str(), 1);
  const Result two = run(m, pcm, &on);
  ASSERT_EQ(two.status, 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "moss prefill: 113 tokens in 2 chunks of 112")) << log.dump();
  EXPECT_EQ(two.text, one.text);
  EXPECT_EQ(two.times, one.times);
  // Values outside the accepted range fall back to the default of 2048, which exceeds 113 tokens,
  // so these runs are unsplit again.
  for (const char* bad : {"0", "40000"}) {
    SCOPED_TRACE(bad);
    setenv("TRANSCRIBE_PREFILL_CHUNK", bad, 1);
    // Without this, the chunk message of the 112 run would still be in the log and fail the check
    // below.
    log.clear();
    EXPECT_EQ(transcribe::prefill_chunk_size(), 2048);
    EXPECT_EQ(run(m, pcm, &on).text, one.text);
    EXPECT_FALSE(log.has(TRANSCRIBE_LOG_DEBUG, "moss prefill:"));
  }
}

TEST_F(MossRun, LongAudioAddsEveryWindowsPlaceholders) {
  ScriptedModel m(MossScript::kSpeakers);
  ASSERT_TRUE(m.ok());
  // Three full windows and a short one of 100 samples.
  const Result r = run(m, audio(3 * 1280 + 100));
  ASSERT_EQ(r.status, 0);
  // Three full windows give 3 x 2 rows and the 100-sample tail, below 641, gives one: 7 rows of 16
  // values.
  EXPECT_EQ(m.moss()->audio_embd.size(), 7u * 16u);
}

TEST_F(MossRun, HotwordsOnTheInstructionVariant) {
  testkit::LogCapture log;
  testkit::MossFixture f;
  f.instruction = true;
  ScriptedModel m(MossScript::kSpeakers, f);
  ASSERT_TRUE(m.ok());
  // The feature is asserted before the run so that a model that lost its vocabulary support fails
  // here and not with a less clear status later.
  ASSERT_TRUE(m.model->has_feature(TRANSCRIBE_FEATURE_VOCABULARY));
  const char* terms[] = {"hello", "world"};
  transcribe_run_params p = run_params(true, 1);
  // The parameters hold a bare pointer to the array, so it has to outlive the run.
  p.vocabulary = terms;
  p.n_vocabulary = 2;
  const Result r = run(m, audio(16000), &p);
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.text, "Hello there. Hi!");
}

// Counts down through the int behind user and asks for an abort once it falls below zero. Starting
// from 3, the calls leave 2, 1 and 0 and return false; the fourth leaves -1 and returns true.
bool abort_after(void* user) {
  int* left = static_cast<int*>(user);
  return --*left < 0;
}

TEST_F(MossRun, AbortDuringDecoding) {
  ScriptedModel m(MossScript::kSpeakers);
  ASSERT_TRUE(m.ok());
  int left = 3;  // the check before the run, then two steps
  m.session->abort_callback = abort_after;
  m.session->abort_user_data = &left;
  const Result r = run(m, audio(16000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(m.moss()->valid, 0);
  EXPECT_EQ(m.moss()->aborted, 1);
  // The counter is declared after the model and so is destroyed first. Clearing the callback keeps
  // the session from reaching it during teardown.
  m.session->abort_callback = nullptr;
}

// The guard reports an error status but still delivers text: the repeated one-token block is cut
// back to a single x. Both truncated and repetition are set, which tells this stop from one at the
// token budget.
TEST_F(MossRun, EndlessOutputStopsAtTheGuard) {
  testkit::LogCapture log;
  ScriptedModel m(MossScript::kForever);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(8000));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_REPETITION);
  EXPECT_EQ(r.text, "x");
  EXPECT_EQ(m.moss()->truncated, 1);
  EXPECT_EQ(m.moss()->repetition, 1);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "moss run: output began repeating a 1-token block")) << log.dump();
}

TEST_F(MossRun, BadArguments) {
  ScriptedModel m(MossScript::kSpeakers);
  ASSERT_TRUE(m.ok());
  const std::vector<float> pcm = audio(100);
  // Calls the run function directly and breaks one argument at a time: a null buffer, a length of
  // zero, then a null session.
  EXPECT_EQ(transcribe::moss::run(m.session, nullptr, 100, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::moss::run(m.session, pcm.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::moss::run(nullptr, pcm.data(), 100, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
