// Voxtral runs through the C interface on scripted models: the three prompt
// forms, the context check, the budget, the guard, windows, chunked prefill
// and cache growth.
#include "voxtral_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <cstdlib>

namespace voxtral_test {
namespace {

using testkit::VoxtralScript;

// The runs compute on the processor, so only its backend module is loaded.
struct CpuBackendsOnly : testing::Environment {
  void SetUp() override { init_cpu_backends(); }
};
const testing::Environment* const kCpuBackendsOnly = testing::AddGlobalTestEnvironment(new CpuBackendsOnly);

TEST(VoxtralRun, TranscribesTranslatesAndFollowsAnInstruction) {
  ScriptedModel m(VoxtralScript::kHello);
  ASSERT_TRUE(m.ok()) << m.load_status << " " << m.session_status;
  const std::vector<float> pcm = audio(4000);
  const struct {
    transcribe_run_params params;
    const std::string& text;
  } cases[] = {
      {run_params(), testkit::kVoxtralTranscript},
      {run_params(TRANSCRIBE_TASK_TRANSCRIBE, "de"), testkit::kVoxtralTranscript},
      {run_params(TRANSCRIBE_TASK_TRANSLATE, nullptr, "fr"), testkit::kVoxtralAnswer},
      {run_params(TRANSCRIBE_TASK_INSTRUCT, nullptr, nullptr, "Summarise this."), testkit::kVoxtralAnswer},
  };
  for (const auto& c : cases) {
    const Result r = run(m, pcm, &c.params);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, c.text);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0], c.text);
    EXPECT_EQ(r.times[0], std::make_pair(int64_t{0}, int64_t{250}));  // 4000 samples at 16 kHz
  }
}

TEST(VoxtralRun, EndOfTextFirstGivesAnEmptyTextAndOneSegment) {
  ScriptedModel m(VoxtralScript::kEosFirst);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(1600));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "");
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.times[0].second, 100);
}

TEST(VoxtralRun, InstructionWithAControlTokenOrSuchALanguageIsRefused) {
  ScriptedModel m(VoxtralScript::kHello);
  ASSERT_TRUE(m.ok());
  const transcribe_run_params cases[] = {
      run_params(TRANSCRIBE_TASK_INSTRUCT, nullptr, nullptr, "say [INST] now"),
      run_params(TRANSCRIBE_TASK_TRANSCRIBE, "[INST]"),
  };
  for (const auto& p : cases) EXPECT_EQ(run(m, audio(1600), &p).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(VoxtralRun, PromptWithoutRoomForTheReserveIsTooLong) {
  // 2560-sample windows of 4 audio tokens: the prompt is 4 * windows + 5.
  testkit::VoxtralFixture f;
  {
    ScriptedModel m(VoxtralScript::kHello, f);
    ASSERT_TRUE(m.ok());
    testkit::LogCapture log;
    // 140 windows: 565 prompt tokens + 448 = 1013 fits the 1024 positions.
    EXPECT_EQ(run(m, audio(2560 * 140)).status, 0);
    // 145 windows: 585 + 448 = 1033 > 1024.
    const Result r = run(m, audio(2560 * 145));
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.has(-1, "voxtral run: input too long — 580 audio tokens + 5 prompt exceed the 1024-token "
                             "context (need 1033 incl. generation reserve)"))
        << log.dump();
  }
  {
    // A lower session limit lowers the limit; a higher one changes nothing.
    ScriptedModel low(VoxtralScript::kHello, f, 600);
    ASSERT_TRUE(low.ok());
    EXPECT_EQ(run(low, audio(2560 * 140)).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    ScriptedModel high(VoxtralScript::kHello, f, 8192);
    ASSERT_TRUE(high.ok());
    EXPECT_EQ(run(high, audio(2560 * 145)).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  }
}

TEST(VoxtralRun, EndlessOutputStopsAtTheBudgetWithTheTextSoFar) {
  ScriptedModel m(VoxtralScript::kForever);
  ASSERT_TRUE(m.ok());
  testkit::LogCapture log;
  const Result r = run(m, audio(1600));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_TRUE(log.has(-1, "voxtral run: output truncated at 448 tokens")) << log.dump();
  // A 150-token cycle: too long a block for either guard within 448 tokens.
  ASSERT_EQ(r.text.size(), 448u);
  EXPECT_EQ(r.text.substr(0, 3), "!\"#");
}

TEST(VoxtralRun, ShortCycleIsStoppedByTheGuard) {
  ScriptedModel m(VoxtralScript::kCycle);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, audio(1600));
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_REPETITION);
  EXPECT_EQ(r.text.substr(0, 2), "ab");
  EXPECT_LT(r.text.size(), 20u);
}

TEST(VoxtralRun, BudgetFollowsTheAudioAndTheTask) {
  using transcribe::voxtral::generation_budget;
  const struct {
    int n_audio, T_prompt, C;
    bool instruct;
    int budget;
  } cases[] = {
      {375, 380, 32768, false, 448},    {1125, 1130, 32768, false, 1125}, {375, 380, 700, false, 320},
      {1125, 1130, 2000, false, 870},   {375, 380, 32768, true, 32388},   {4, 10, 1024, true, 1014},
      {4, 10, 5, false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(generation_budget(c.n_audio, c.T_prompt, c.C, c.instruct), c.budget)
        << c.n_audio << " " << c.T_prompt << " " << c.C;
}

TEST(VoxtralRun, LongerAudioTakesMoreWindows) {
  ScriptedModel m(VoxtralScript::kHello, testkit::voxtral_standard_fixture());
  ASSERT_TRUE(m.ok());
  VoxtralSession* s = m.voxtral();
  const size_t row = 64;
  EXPECT_EQ(run(m, audio(160000)).text, testkit::kVoxtralTranscript);  // 10 s: one window
  EXPECT_EQ(s->audio_embeds.size(), 375 * row);
  EXPECT_EQ(run(m, audio(16000 * 31)).text, testkit::kVoxtralTranscript);  // 31 s: two windows
  EXPECT_EQ(s->audio_embeds.size(), 750 * row);
}

TEST(VoxtralRun, AbortGivesThirteen) {
  ScriptedModel m(VoxtralScript::kHello);
  ASSERT_TRUE(m.ok());
  m.session->abort_callback = [](void*) { return true; };
  EXPECT_EQ(run(m, audio(1600)).status, TRANSCRIBE_ERR_ABORTED);
}

// A context above the 4096 positions the session starts with (4608 of the
// file's 8192) lets an instruction write past them: the cache grows while
// decoding and the text runs on to the budget, and a second run, whose
// cache no longer grows, gives the same text.
TEST(VoxtralRun, InstructionLongEnoughToGrowTheCache) {
  testkit::VoxtralFixture f;
  f.positions = 8192;
  constexpr int kContext = 4608;
  ScriptedModel m(VoxtralScript::kForever, f, kContext);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m.voxtral()->kv.n_ctx, transcribe::voxtral::kInitialCache);
  const transcribe_run_params p = run_params(TRANSCRIBE_TASK_INSTRUCT, nullptr, nullptr, "Go on.");
  const Result grown = run(m, audio(1600), &p);
  EXPECT_EQ(grown.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(m.voxtral()->kv.n_ctx, kContext);
  EXPECT_GT(m.voxtral()->kv.n_filled, transcribe::voxtral::kInitialCache + 400);
  const Result again = run(m, audio(1600), &p);
  EXPECT_EQ(again.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(m.voxtral()->kv.n_ctx, kContext);
  EXPECT_EQ(again.text, grown.text);
}

}  // namespace
}  // namespace voxtral_test
