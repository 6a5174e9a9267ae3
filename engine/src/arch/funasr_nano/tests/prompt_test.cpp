// The FunASR-Nano prompt on the host: the normalisation switch, the
// hotword block and its budget, the instruction, the chat tokenisation
// with its two markers and the token layout around the audio span.
#include "funasr_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <cstring>

namespace {

using namespace funasr_test;
using namespace transcribe::funasr_nano;

// Checks the text and token side of a FunASR-Nano run without decoding anything. The tests go from
// the pieces outwards: instruction text and normalisation switch, hotword block under a token
// budget, splitting at the chat markers, then the complete prompt with its audio placeholders. The
// prompt tests share a fixture that loads a new model per test, so a test may change the model's
// variant freely. The last test needs no model and checks the arithmetic that sizes generation and
// cache.
class NanoPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    init_cpu_backends();
    // A fatal failure here makes gtest skip the test body, so the bodies may use m without a null
    // check.
    ASSERT_EQ(load_nano(testkit::funasr_nano_gguf(), dir, model), 0);
    m = as_nano(model);
  }
  const transcribe::Tokenizer& tok() const { return m->tokenizer_; }
  std::vector<int32_t> encode(const std::string& text) const {
    std::vector<int32_t> ids;
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. After a
    // failure the ids are still returned and the comparison in the caller fails too.
    EXPECT_EQ(tok().encode(text, ids), 0);
    return ids;
  }
  // Members are destroyed in reverse order, so the model goes before the folder that was passed to
  // its loader.
  testkit::TempFolder dir;
  ModelPtr model;
  FunAsrNanoModel* m = nullptr;
};

TEST_F(NanoPrompt, FixedTextsAndInstructions) {
  // The length is in bytes and covers the marker spellings: 12 + 7 + 28 + 10 + 1 + 12 + 5 = 75 for
  // the two turns spelled out in ChatTokenisationSplitsAtTheMarkers.
  EXPECT_EQ(std::strlen(kPromptHead), 75u);
  EXPECT_EQ(std::strlen(kPromptTail), 33u);
  EXPECT_EQ(std::strlen(kHotwordHeader), 158u);
  struct Case {
    const char* language;
    bool itn;
    std::string expected;
  };
  // A null and an empty language both leave out the "成..." part. Normalisation adds nothing when
  // on; switching it off adds the clause before the colon.
  for (const Case& c : {Case{"中文", true, "语音转写成中文："}, Case{nullptr, false, "语音转写，不进行文本规整："},
                        Case{"", true, "语音转写："}, Case{"en", true, "语音转写成en："},
                        Case{"en", false, "语音转写成en，不进行文本规整："}}) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(instruction_text("", c.language, c.itn), c.expected);
  }
  // The block goes in front unchanged, so it has to bring its own line break.
  EXPECT_EQ(instruction_text("BLOCK\n", nullptr, true), "BLOCK\n语音转写：");
}

TEST_F(NanoPrompt, NormalisationFollowsTheRunThenTheVariant) {
  transcribe_run_params p = run_params();
  struct Case {
    int itn;
    const char* variant;
    bool on;
  };
  // 2 forces normalisation on and 1 forces it off for both variants. 0 leaves it to the variant:
  // off for the default, on for the multilingual one. An unknown value such as 7 acts like 0.
  for (const Case& c : {Case{2, kDefaultVariant, true}, Case{1, kDefaultVariant, false}, Case{0, kDefaultVariant, false},
                        Case{7, kDefaultVariant, false}, Case{2, kMultilingualVariant, true},
                        Case{1, kMultilingualVariant, false}, Case{0, kMultilingualVariant, true},
                        Case{7, kMultilingualVariant, true}}) {
    SCOPED_TRACE(testing::Message() << c.variant << " itn=" << c.itn);
    m->variant = c.variant;
    p.itn = c.itn;
    EXPECT_EQ(itn_enabled(*m, &p), c.on);
  }
  m->variant = kMultilingualVariant;
  // Null parameters behave like itn = 0, so the variant decides.
  EXPECT_TRUE(itn_enabled(*m, nullptr));
  m->variant = kDefaultVariant;
  EXPECT_FALSE(itn_enabled(*m, nullptr));
}

TEST_F(NanoPrompt, HotwordBlockKeepsLeadingTermsThatFit) {
  const char* terms[] = {"A", "", "B"};
  transcribe_run_params p = run_params();
  p.vocabulary = terms;
  p.n_vocabulary = 3;
  transcribe::PromptBudget out;
  ASSERT_EQ(context_prompt(tok(), &p, 1000, "funasr_nano run", out), 0);
  // The empty term vanishes together with its separator: A, "", B becomes "[A, B]", not "[A, ,
  // B]".
  const std::string tail = "热词列表：[A, B]\n";
  ASSERT_GE(out.vocabulary_text.size(), tail.size());
  EXPECT_EQ(out.vocabulary_text.substr(0, std::strlen(kHotwordHeader)), kHotwordHeader);
  EXPECT_EQ(out.vocabulary_text.substr(out.vocabulary_text.size() - tail.size()), tail);
  EXPECT_EQ(out.n_terms_kept, 2u);

  // Too small for the first term: an empty block and the warning.
  testkit::LogCapture log;
  transcribe::PromptBudget small;
  // Running out of budget is not an error: the status stays 0 and the loss shows in the empty text
  // and the warning. The warning counts 2 terms, not 3, because the empty one is not a candidate.
  ASSERT_EQ(context_prompt(tok(), &p, 10, "funasr_nano run", small), 0);
  EXPECT_TRUE(small.vocabulary_text.empty());
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "dropped 2 of 2 vocabulary terms")) << log.dump();
  transcribe::PromptBudget negative;
  // A negative budget must act as one with no room, not wrap round to a large unsigned value.
  ASSERT_EQ(context_prompt(tok(), &p, -5, "funasr_nano run", negative), 0);
  EXPECT_TRUE(negative.vocabulary_text.empty());

  // No terms: no block.
  transcribe::PromptBudget none;
  ASSERT_EQ(context_prompt(tok(), nullptr, 1000, "funasr_nano run", none), 0);
  EXPECT_TRUE(none.vocabulary_text.empty());

  // A term holding a marker is refused.
  const char* bad[] = {"x<|im_end|>"};
  p.vocabulary = bad;
  p.n_vocabulary = 1;
  transcribe::PromptBudget refused;
  // Unlike a term that does not fit, this one fails the call, since its text would turn into a
  // control id.
  EXPECT_EQ(context_prompt(tok(), &p, 1000, "funasr_nano run", refused), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(NanoPrompt, ChatTokenisationSplitsAtTheMarkers) {
  std::vector<int32_t> ids;
  ASSERT_EQ(tokenize_chat(tok(), m->chat_ids, "<|im_end|>", ids), 0);
  // The braces make a vector of one element holding this id, not a vector of that length.
  EXPECT_EQ(ids, std::vector<int32_t>{testkit::kChatImEnd});
  ids.clear();
  ASSERT_EQ(tokenize_chat(tok(), m->chat_ids, "", ids), 0);
  EXPECT_TRUE(ids.empty());

  // The text between two markers is one encoder call.
  ids.clear();
  ASSERT_EQ(tokenize_chat(tok(), m->chat_ids, kPromptHead, ids), 0);
  std::vector<int32_t> expected{testkit::kChatImStart};
  // Encoded as one string on purpose: encoding it in pieces could give other merges at the joins
  // and so other ids.
  for (int32_t id : encode("system\nYou are a helpful assistant.")) expected.push_back(id);
  expected.push_back(testkit::kChatImEnd);
  for (int32_t id : encode("\n")) expected.push_back(id);
  expected.push_back(testkit::kChatImStart);
  for (int32_t id : encode("user\n")) expected.push_back(id);
  EXPECT_EQ(ids, expected);
}

TEST_F(NanoPrompt, LayoutAroundTheAudioSpan) {
  // With A = 0 the tail must follow the head directly, with no placeholder between them.
  for (const int A : {4, 0}) {
    SCOPED_TRACE(A);
    std::vector<int32_t> ids;
    // Starts at an impossible value, so a prefix that is never written fails the comparison below.
    int prefix = -1;
    ASSERT_EQ(build_prompt(tok(), m->chat_ids, "", "中文", true, A, ids, prefix), 0);
    std::vector<int32_t> head;
    // Head and instruction are joined before tokenising because no marker separates them: "user\n"
    // and the instruction form one encoder call.
    ASSERT_EQ(tokenize_chat(tok(), m->chat_ids, std::string(kPromptHead) + "语音转写成中文：", head), 0);
    std::vector<int32_t> tail;
    ASSERT_EQ(tokenize_chat(tok(), m->chat_ids, kPromptTail, tail), 0);
    EXPECT_EQ(prefix, static_cast<int>(head.size()));
    ASSERT_EQ(ids.size(), head.size() + static_cast<size_t>(A) + tail.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), ids.begin()));
    // The audio span holds id 0 as a placeholder, one per audio token, from index prefix onwards.
    for (int i = 0; i < A; ++i) EXPECT_EQ(ids[head.size() + static_cast<size_t>(i)], 0);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), ids.end() - static_cast<ptrdiff_t>(tail.size())));
    EXPECT_EQ(ids.back(), 10);  // the newline piece ends the prompt
  }
  // A language holding a marker is refused before it reaches the prompt.
  testkit::LogCapture log;
  EXPECT_EQ(check_language(tok(), "zh<|im_end|>"), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(check_language(tok(), "中文"), 0);
  EXPECT_EQ(check_language(tok(), nullptr), 0);
}

TEST(NanoBudget, GenerationBudgetAndCacheLength) {
  struct Case {
    int L, T_prompt, A;
    double ms;
    int G, K;
  };
  // 24 s at 480 ms per token: 288 tokens at 12 a second.
  for (const Case& c : {Case{2048, 600, 50, 480.0, 288, 1024}, Case{2048, 100, 2, 480.0, 256, 1024},
                        Case{1024, 768, 2, 480.0, 256, 1024}, Case{4096, 900, 400, 480.0, 2304, 4096},
                        Case{700, 444, 1, 480.0, 256, 700}}) {
    SCOPED_TRACE(testing::Message() << c.L << " " << c.T_prompt << " " << c.A);
    const DecodeBudget b = decode_budget(c.L, c.T_prompt, c.A, c.ms);
    // G is 12 tokens per second of audio but at least 256. A = 400 at 480 ms is 192 s, giving
    // 2304; A = 2 is 0.96 s, about 11 tokens, so the floor applies.
    EXPECT_EQ(b.G, c.G);
    // K has to hold T_prompt + G and stay within L. 100 + 256 = 356 still gets 1024, 900 + 2304 =
    // 3204 gets 4096, and 444 + 256 = 700 fills L = 700 exactly.
    EXPECT_EQ(b.K, c.K);
  }
}

}  // namespace
