// Prompt tokens of the run extension, the glossary and window prompts.
#include "arch/whisper/prompts.hpp"

#include "kit/engine/log_capture.hpp"
#include "whisper_test_util.hpp"

#include <gtest/gtest.h>

namespace {

using namespace whisper_test;
using namespace transcribe;

// Checks how prompt text and ids become the tokens placed before a decoding window. One small
// model is loaded for the suite, and each test gets fresh parameter structs, which the inputs
// reach by pointer, so a test edits ext or params and calls again without rebuilding the inputs.
// The tests follow the stages in order: ids or text from the extension, the merge with the generic
// glossary under a budget, then the prompt of a single window. The model is released before the
// folder it was loaded through.
class WhisperPrompts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testkit::init_cpu_only_backends();
    testkit::WhisperFixture f = testkit::small_whisper_fixture();
    dir_ = new testkit::TempFolder();
    ASSERT_EQ(load_file(testkit::whisper_gguf(f), *dir_, model_), 0);
  }
  static void TearDownTestSuite() {
    model_.reset();
    delete dir_;
  }
  void SetUp() override {
    m = as_whisper(model_);
    ASSERT_NE(m, nullptr);
    ext.struct_size = sizeof ext;
    ext.tag = 0x4E524857;
    params.struct_size = sizeof params;
    in.model = m;
    in.params = &params;
    in.ext = &ext;
    in.startofprev = whisper_startofprev_id(*m);
  }
  static inline testkit::TempFolder* dir_ = nullptr;
  static inline ModelPtr model_;
  WhisperModel* m = nullptr;
  transcribe_whisper_run_ext ext{};
  transcribe_run_params params{};
  WhisperPromptInputs in;
  testkit::LogCapture log;
};

TEST_F(WhisperPrompts, ExtensionPromptTokens) {
  EXPECT_EQ(in.startofprev, testkit::kWhisperPrevSot);
  const int32_t with_prev[] = {testkit::kWhisperPrevSot, 5, 6};
  ext.prompt_tokens = with_prev;
  ext.n_prompt_tokens = 3;
  std::vector<int32_t> p;
  EXPECT_EQ(whisper_extension_prompt(in, p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper run: prompt_tokens must not include <|startofprev|> (id 50361) at index 0"));
  // Stepping past the first element leaves the same ids without the forbidden one, so the refusal
  // above was due to that id alone.
  ext.prompt_tokens = with_prev + 1;
  ext.n_prompt_tokens = 2;
  ASSERT_EQ(whisper_extension_prompt(in, p), 0);
  EXPECT_EQ(p, (std::vector<int32_t>{5, 6}));
  const int32_t outside[] = {5, 51865};
  // The count is still 2 from the call before. 51865 equals the vocabulary size, which makes it
  // the first invalid id.
  ext.prompt_tokens = outside;
  EXPECT_EQ(whisper_extension_prompt(in, p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper run: prompt_tokens[1] = 51865 is outside the vocabulary (51865)"));
}

TEST_F(WhisperPrompts, InitialPrompt) {
  std::vector<int32_t> p;
  // Blank text counts as no prompt and is not an error.
  ext.initial_prompt = " \t\n ";
  ASSERT_EQ(whisper_extension_prompt(in, p), 0);
  EXPECT_TRUE(p.empty());
  // The text is trimmed and then given one leading space, so the padding around it does not change
  // the tokens.
  ext.initial_prompt = "  t ";
  ASSERT_EQ(whisper_extension_prompt(in, p), 0);
  EXPECT_EQ(p, std::vector<int32_t>{256});  // " t"
  ext.initial_prompt = "a <|endoftext|> b";
  EXPECT_EQ(whisper_extension_prompt(in, p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "whisper run: initial_prompt contains disallowed special token \"<|endoftext|>\" (id 50257)"));
  // This has the shape of a special token but is not one in the vocabulary, so it is encoded as
  // plain text: one space and five characters give six ids.
  ext.initial_prompt = "<|x|>";
  ASSERT_EQ(whisper_extension_prompt(in, p), 0);
  EXPECT_EQ(p.size(), 6u);  // " <|x|>" as byte tokens
}

TEST_F(WhisperPrompts, BudgetKeepsTheLastTokens) {
  std::vector<int32_t> ext_tokens(300);
  for (int i = 0; i < 300; ++i) ext_tokens[static_cast<size_t>(i)] = i;
  std::vector<int32_t> out;
  ASSERT_EQ(whisper_build_prompt_tokens(in, ext_tokens, 223, out), 0);
  ASSERT_EQ(out.size(), 223u);
  // The oldest ids are dropped: 300 - 223 = 77, so the ids 77 to 299 remain.
  EXPECT_EQ(out.front(), 77);
  // A negative budget acts as zero, and the 223 ids left in the output by the call before are
  // cleared.
  ASSERT_EQ(whisper_build_prompt_tokens(in, ext_tokens, -5, out), 0);
  EXPECT_TRUE(out.empty());
}

TEST_F(WhisperPrompts, GlossaryFromGenericText) {
  const char* vocabulary[] = {"tt", "t"};
  params.vocabulary = vocabulary;
  params.n_vocabulary = 2;
  params.prompt = "  t  ";
  std::vector<int32_t> out;
  ASSERT_EQ(whisper_build_prompt_tokens(in, {}, 100, out), 0);
  std::vector<int32_t> want;
  // The terms are joined in the order given, and the trimmed context follows the glossary.
  ASSERT_EQ(m->tokenizer_.encode(" Glossary: tt, t", want), 0);
  want.push_back(256);  // the context " t"
  EXPECT_EQ(out, want);
  // A negative id stands for a model without the token. As there is text to prompt with, the call
  // fails instead of dropping it silently.
  in.startofprev = -1;
  EXPECT_EQ(whisper_build_prompt_tokens(in, {}, 100, out), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper run: model has no <|startofprev|> token; prompting unavailable"));
}

TEST_F(WhisperPrompts, WindowPrompt) {
  const int tb = testkit::kWhisperFirstTimestamp;
  WhisperWindowPromptInputs w;
  w.startofprev = testkit::kWhisperPrevSot;
  w.timestamp_begin = tb;
  w.vocab_size = testkit::kWhisperVocab;
  w.budget = 223;
  w.first_window = true;
  const std::vector<int32_t> prompting = {7, 8};
  EXPECT_EQ(whisper_window_prompt(w, prompting, {}), (std::vector<int32_t>{testkit::kWhisperPrevSot, 7, 8}));
  w.first_window = false;
  // Past the first window the prompt is not repeated by default, and without conditioning the
  // history adds nothing, so not even the start token is emitted.
  EXPECT_TRUE(whisper_window_prompt(w, prompting, {}).empty());
  // Conditioning: a timestamp-closed entry gives all but its last id.
  const std::vector<std::vector<int32_t>> history = {{tb, 10, tb + 50, tb + 50}, {20, 21}};
  w.condition = true;
  EXPECT_EQ(whisper_window_prompt(w, prompting, history),
            (std::vector<int32_t>{testkit::kWhisperPrevSot, tb, 10, tb + 50, 20, 21}));
  w.prompt_condition = 1;
  w.budget = 2;
  // The budget cuts the history alone: its last two ids are 20 and 21, while the repeated prompt
  // 7, 8 comes on top.
  EXPECT_EQ(whisper_window_prompt(w, prompting, history), (std::vector<int32_t>{testkit::kWhisperPrevSot, 7, 8, 20, 21}));
  w.startofprev = -1;
  EXPECT_TRUE(whisper_window_prompt(w, prompting, history).empty());
}

}  // namespace
