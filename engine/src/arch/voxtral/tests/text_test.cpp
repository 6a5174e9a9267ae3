// The Voxtral prompts: the translation instruction's target names, the
// transcription prompt with and without a language, the instruction prompt,
// and the refusal of control-token texts.
#include "voxtral_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

namespace {

using namespace voxtral_test;
namespace vx = transcribe::voxtral;

// Each test gets its own model, loaded from a generated file in a fresh folder. The prompt
// functions take the model and run parameters directly, so no session is opened.
class VoxtralText : public ::testing::Test {
 protected:
  void SetUp() override {
    init_cpu_backends();
    // A fatal failure here makes the framework skip the test body, so the bodies use m without
    // checking that the load worked.
    ASSERT_EQ(load_file(testkit::voxtral_gguf(), dir, model), 0);
    m = as_voxtral(model);
  }
  // Declared before the model so that it is destroyed after it: members go in reverse order, and
  // the model is released while its folder still exists.
  testkit::TempFolder dir;
  ModelPtr model;
  // Borrowed from model, which keeps ownership.
  VoxtralModel* m = nullptr;
};

TEST_F(VoxtralText, TranslationTargetsAreNamedFromTheTable) {
  const struct {
    const char* target;
    // Null and empty both fall back to English. A code without a name in the table, such as "ja",
    // appears in the sentence as given, and the lookup is case-sensitive: "fr" becomes French but
    // "FR" stays FR.
    const char* text;
  } cases[] = {{nullptr, "Translate this to English."}, {"", "Translate this to English."},
               {"en", "Translate this to English."}, {"fr", "Translate this to French."},
               {"hi", "Translate this to Hindi."},   {"ja", "Translate this to ja."},
               {"FR", "Translate this to FR."}};
  for (const auto& c : cases) {
    transcribe_run_params p = run_params(TRANSCRIBE_TASK_TRANSLATE, nullptr, c.target);
    std::string text;
    EXPECT_TRUE(vx::translate_instruction(&p, text));
    EXPECT_EQ(text, c.text);
  }
  std::string text;
  // False means that there is no instruction to encode, as for null parameters or an instruct task
  // without a prompt.
  EXPECT_FALSE(vx::translate_instruction(nullptr, text));
  transcribe_run_params none = run_params(TRANSCRIBE_TASK_INSTRUCT);
  EXPECT_FALSE(vx::translate_instruction(&none, text));
  transcribe_run_params asked = run_params(TRANSCRIBE_TASK_INSTRUCT, nullptr, nullptr, "What is said?");
  EXPECT_TRUE(vx::translate_instruction(&asked, text));
  EXPECT_EQ(text, "What is said?");
}

TEST_F(VoxtralText, PromptForms) {
  std::vector<int32_t> ids;
  int prefix = -1;
  int suffix = -1;
  // Three ids stand before the audio, followed by two placeholders because the calls below pass
  // n_audio = 2.
  const std::vector<int32_t> head = {testkit::kVoxtralBos, testkit::kVoxtralInst, testkit::kVoxtralBeginAudio,
                                     testkit::kVoxtralAudio, testkit::kVoxtralAudio};
  // The cast gives both list elements one type; a bare nullptr beside "" would not deduce.
  for (const char* language : {static_cast<const char*>(nullptr), ""}) {
    ASSERT_EQ(vx::transcription_prompt(*m, language, 2, ids, prefix, suffix), 0);
    std::vector<int32_t> want = head;
    want.insert(want.end(), {testkit::kVoxtralInstEnd, testkit::kVoxtralTranscribe});
    EXPECT_EQ(ids, want);
    EXPECT_EQ(prefix, 3);
    EXPECT_EQ(suffix, 2);
  }
  std::vector<int32_t> hint;
  // The expected ids come from the model's own tokenizer, so the test does not depend on how the
  // hint is split.
  ASSERT_EQ(m->tokenizer_.encode("lang:de", hint), 0);
  ASSERT_EQ(vx::transcription_prompt(*m, "de", 2, ids, prefix, suffix), 0);
  std::vector<int32_t> want = head;
  want.push_back(testkit::kVoxtralInstEnd);
  want.insert(want.end(), hint.begin(), hint.end());
  want.push_back(testkit::kVoxtralTranscribe);
  EXPECT_EQ(ids, want);
  // The suffix covers whatever follows the audio: the end of the instruction, the hint and the
  // transcribe token.
  EXPECT_EQ(suffix, static_cast<int>(hint.size()) + 2);

  std::vector<int32_t> said;
  ASSERT_EQ(m->tokenizer_.encode("Translate this to French.", said), 0);
  transcribe_run_params p = run_params(TRANSCRIBE_TASK_TRANSLATE, nullptr, "fr");
  ASSERT_EQ(vx::build_prompt(*m, &p, 2, ids, prefix, suffix), 0);
  want = head;
  want.insert(want.end(), said.begin(), said.end());
  want.push_back(testkit::kVoxtralInstEnd);
  EXPECT_EQ(ids, want);
  // An instruction stands before the closing token and no transcribe token follows, hence one
  // extra id instead of two.
  EXPECT_EQ(suffix, static_cast<int>(said.size()) + 1);
  // An instruct task without a prompt is a transcription.
  transcribe_run_params bare = run_params(TRANSCRIBE_TASK_INSTRUCT);
  ASSERT_EQ(vx::build_prompt(*m, &bare, 2, ids, prefix, suffix), 0);
  EXPECT_EQ(ids.back(), testkit::kVoxtralTranscribe);
}

TEST_F(VoxtralText, ControlTokenTextsAreRefused) {
  testkit::LogCapture log;
  std::vector<int32_t> ids;
  int prefix = 0;
  int suffix = 0;
  EXPECT_EQ(vx::encode_instruction(*m, "do [INST] this", 2, ids, prefix, suffix), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode instruction text"));
  // The language goes through the same check.
  EXPECT_EQ(vx::transcription_prompt(*m, "[INST]", 2, ids, prefix, suffix), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode \"lang:[INST]\""));
  // Neither refusal leaves a partial prompt behind.
  EXPECT_TRUE(ids.empty());
  // The byte 0xff cannot occur in valid UTF-8.
  EXPECT_EQ(vx::encode_instruction(*m, "bad \xff utf-8", 2, ids, prefix, suffix), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
