// Control tokens in prompting text refused by transcribe_run, through a
// fake family whose model file carries a byte-level vocabulary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/engine/fake_family.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"
#include "transcribe.h"

namespace {

using testkit::fake_script;

// Drives transcribe_run against a scripted fake family. A test calls open() once and may then call
// run() repeatedly on the same session. The script behind fake_script() outlives the fixture, so
// SetUp resets it before each test; otherwise run counts and recorded vocabulary would carry over
// from one test to the next.
class ControlTokensRun : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::init_cpu_only_backends();
    fake_script() = {};
    fake_script().roles = TRANSCRIBE_ROLE_ASR;
  }
  void TearDown() override {
    // The session was created from the model, so it is released first. Both pointers are still
    // null if open() stopped before setting them.
    transcribe_session_free(session);
    transcribe_model_free(model);
  }

  // Each bit of the mask stands for one TRANSCRIBE_FEATURE_ value. The mask goes into the script
  // before the model is loaded.
  void open(std::uint64_t features) {
    fake_script().features = features;
    testkit::GgufBuilder b;
    b.str("general.architecture", "fake").str("stt.variant", "tiny");
    // The refusal depends on a real vocabulary: without these keys the file would have no tokens
    // to match texts such as <|en|> against.
    testkit::copy_tokenizer_keys(testkit::gpt2_vocab().get(), b);
    const std::string path = b.write(dir.file("model.gguf")).string();
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    ASSERT_EQ(family.load(path, &lp, &model), TRANSCRIBE_OK) << log.dump();
    ASSERT_NE(model->tokenizer(), nullptr);
    ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK) << log.dump();
  }

  // The vector is taken by value, so the pointer stored in the parameters stays valid until
  // transcribe_run returns. An empty list is passed as a null pointer with count 0.
  transcribe_status run(std::vector<const char*> vocabulary, const char* prompt, const char* prefix) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.vocabulary = vocabulary.empty() ? nullptr : vocabulary.data();
    p.n_vocabulary = static_cast<std::int32_t>(vocabulary.size());
    p.prompt = prompt;
    p.prefix = prefix;
    return transcribe_run(session, audio.data(), static_cast<std::int32_t>(audio.size()), &p);
  }

  // With all three features on, none of the texts is dropped as unsupported before it can be
  // checked.
  static constexpr std::uint64_t kAll = (1u << TRANSCRIBE_FEATURE_VOCABULARY) |
                                        (1u << TRANSCRIBE_FEATURE_CONTEXT_PROMPT) |
                                        (1u << TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX);
  testkit::FakeFamily family;
  testkit::TempFolder dir;
  testkit::LogCapture log;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  std::vector<float> audio = std::vector<float>(16000, 0.0f);
};

// The wording shared by the vocabulary, prompt and prefix messages. Counting it shows that
// checking stops at the first bad text, even in the case where all three contain a control token.
constexpr const char* kRefusal = "contains the control token";

}  // namespace

TEST_F(ControlTokensRun, EachTextRefusedWithItsLabel) {
  open(kAll);
  const struct {
    std::vector<const char*> vocabulary;
    const char* prompt;
    const char* prefix;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {{"Hello", "<|en|>"}, nullptr, nullptr, "vocabulary contains the control token \"<|en|>\""},
      {{"Hello"}, "say <|im_start|>", nullptr, "prompt contains the control token \"<|im_start|>\""},
      {{}, nullptr, "<|endoftext|>", "prefix contains the control token \"<|endoftext|>\""},
      // The first failing text decides: the vocabulary before the prompt.
      {{"<|im_end|>"}, "<|en|>", "<|en|>", "vocabulary contains the control token \"<|im_end|>\""},
      {{"ok"}, "<|en|>", "<|im_end|>", "prompt contains the control token \"<|en|>\""},
      {{"<b>", "[hello]"}, "plain <text>", "Hello", nullptr},
  };
  // Every case uses the same session, so the accepted one at the end also shows that earlier
  // refusals left it usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "accepted");
    log.clear();
    // The counter accumulates over the loop, so each case compares with the value just before its
    // own run.
    const int runs = fake_script().runs;
    const transcribe_status st = run(c.vocabulary, c.prompt, c.prefix);
    if (c.message) {
      EXPECT_EQ(st, TRANSCRIBE_ERR_INVALID_ARGUMENT);
      EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, kRefusal), 1u) << log.dump();
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
      EXPECT_EQ(fake_script().runs, runs);  // the family never saw the run
    } else {
      EXPECT_EQ(st, TRANSCRIBE_OK) << log.dump();
      EXPECT_EQ(fake_script().runs, runs + 1);
    }
  }
}

TEST_F(ControlTokensRun, DroppedVocabularyIsNotChecked) {
  // The vocabulary bit is left out, so the term is ignored with a warning while the prompt is
  // still passed on.
  open(1u << TRANSCRIBE_FEATURE_CONTEXT_PROMPT);
  EXPECT_EQ(run({"<|en|>"}, "fine", nullptr), TRANSCRIBE_OK) << log.dump();
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "does not support vocabulary; ignoring 1 term(s)")) << log.dump();
  EXPECT_EQ(log.count(-1, kRefusal), 0u);
  // The run reached the family without the term, which was removed and not merely warned about.
  EXPECT_TRUE(fake_script().last_vocabulary.empty());
  // A prompt that is still passed on is checked.
  EXPECT_EQ(run({}, "<|en|>", nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}
