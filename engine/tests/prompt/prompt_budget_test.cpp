/*
 * Checks how vocabulary terms and context text are fitted into a token budget, and the text
 * helpers around that step. Terms are joined through a format and take the budget first, in whole
 * terms; the context then keeps as much of its end as still fits. Cuts succeed with one warning,
 * while control tokens and encoding failures return an error status. Tokenizer fixtures supply the
 * token counts: a byte-level one makes them easy to work out by hand, and a larger vocabulary
 * covers real encoding and control tokens. Captured logs confirm the message that goes with each
 * outcome.
 */
#include "prompt_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

using namespace transcribe;

namespace {

// Raw bytes with the "gpt2" cut: every byte of these texts is one token.
Tokenizer byte_tokens() { return testkit::load_tokenizer(testkit::char_vocab("gpt2").get()); }

// Each term is three bytes, so under the byte tokenizer n terms cost 3n tokens.
std::vector<std::string> terms_of(int n) { return std::vector<std::string>(static_cast<std::size_t>(n), "xyz"); }

// The fields are prefix, separator and suffix. The cut cases count on this format adding no tokens
// of its own to the terms.
const VocabularyFormat kPlain{"", "", ""};
const std::string kContext50 = "0123456789qwertyuiop0123456789qwertyuiop0123456789";

}  // namespace

// With a budget of 40, ten terms take 30 tokens and leave 10 for the context. Fifteen terms would
// take 45, so 13 are kept at 39 tokens; the context is then dropped entirely, although one token
// is left over. A negative budget acts as 0 and is reported as 0.
TEST(PromptBudget, CutsAndWarnings) {
  const Tokenizer tok = byte_tokens();
  ASSERT_EQ(kContext50.size(), 50u);
  const struct {
    const char* name;
    int n_terms;
    std::string context;
    std::int32_t budget;
    std::size_t kept, context_kept;
    const char* warning;  // nullptr: none
  } cases[] = {
      {"nothing to cut", 10, kContext50, 80, 10, 50, nullptr},
      {"context tail", 10, kContext50, 40, 10, 10,
       "whisper run: kept the last 10 of 50 context tokens (prompt budget: 40 tokens)"},
      {"vocabulary over budget drops context", 15, kContext50, 40, 13, 0,
       "whisper run: dropped 2 of 15 vocabulary terms; kept the last 0 of 50 context tokens (prompt budget: 40 tokens)"},
      {"vocabulary alone over budget", 15, "", 40, 13, 0,
       "whisper run: dropped 2 of 15 vocabulary terms (prompt budget: 40 tokens)"},
      {"budget 0", 10, kContext50, 0, 0, 0,
       "whisper run: dropped 10 of 10 vocabulary terms; kept the last 0 of 50 context tokens (prompt budget: 0 tokens)"},
      {"negative budget", 10, kContext50, -5, 0, 0,
       "whisper run: dropped 10 of 10 vocabulary terms; kept the last 0 of 50 context tokens (prompt budget: 0 tokens)"},
      {"single term too long", 1, "", 2, 0, 0,
       "whisper run: dropped 1 of 1 vocabulary terms (prompt budget: 2 tokens)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new capture for each case, so the message count below covers that case alone.
    testkit::LogCapture log;
    PromptBudget out;
    // A wrong starting value, so the cases that keep no terms show that the function really writes
    // the count.
    out.n_terms_kept = 99;
    const auto terms = terms_of(k.n_terms);
    // Cutting is not an error: the status is 0 even when everything is dropped.
    ASSERT_EQ(fit_prompt_budget(tok, terms, kPlain, k.context, k.budget, "whisper run", out), 0);
    EXPECT_EQ(out.n_terms_kept, k.kept);
    EXPECT_EQ(out.vocabulary_tokens.size(), 3 * k.kept);
    EXPECT_EQ(out.vocabulary_text, join_terms(kPlain, terms, k.kept));
    ASSERT_EQ(out.context_tokens.size(), k.context_kept);
    if (k.context_kept) {
      std::string tail;
      // With the byte tokenizer a token id is the byte itself, so the kept text can be rebuilt by
      // a cast.
      for (auto id : out.context_tokens) tail += static_cast<char>(id);
      EXPECT_EQ(tail, k.context.substr(k.context.size() - k.context_kept));
    }
    if (k.warning) {
      ASSERT_EQ(log.messages().size(), 1u) << log.dump();
      EXPECT_EQ(log.messages()[0].level, 2);
      EXPECT_EQ(log.messages()[0].text, k.warning);
    } else {
      EXPECT_TRUE(log.messages().empty()) << log.dump();
    }
  }
}

// The vocabulary tokens must equal the encoding of the whole joined string, prefix and separators
// included. Encoding terms one by one could split the text differently.
TEST(PromptBudget, FormatAndTokens) {
  const Tokenizer tok = testkit::load_tokenizer(testkit::gpt2_vocab().get());
  const VocabularyFormat whisper{" Glossary: ", ", ", ""};
  PromptBudget out;
  ASSERT_EQ(fit_prompt_budget(tok, {"Hello", "world"}, whisper, "[hello] there", 224, "whisper run", out), 0);
  EXPECT_EQ(out.vocabulary_text, " Glossary: Hello, world");
  std::vector<std::int32_t> direct;
  ASSERT_EQ(tok.encode(" Glossary: Hello, world", direct), 0);
  EXPECT_EQ(out.vocabulary_tokens, direct);
  // A bracketed word that is no token is ordinary text.
  ASSERT_EQ(tok.encode("[hello] there", direct), 0);
  // The same vector was used for the glossary above, so this comparison also relies on encode
  // replacing its output and not appending to it.
  EXPECT_EQ(out.context_tokens, direct);
  // With no terms kept, the prefix is left out too, so an empty vocabulary adds no text.
  EXPECT_EQ(join_terms(whisper, {"a"}, 0), "");
  // Only the first two of the three terms are joined, and the suffix follows the last one kept.
  EXPECT_EQ(join_terms({"<", "|", ">"}, {"a", "b", "c"}, 2), "<a|b>");
}

TEST(PromptBudget, ControlTokensRefused) {
  const Tokenizer tok = testkit::load_tokenizer(testkit::gpt2_vocab().get());
  const VocabularyFormat whisper{" Glossary: ", ", ", ""};
  // Looked up because the expected message contains the id, which depends on the fixture
  // vocabulary.
  const std::int32_t en = tok.token_id("<|en|>");
  {
    testkit::LogCapture log;
    PromptBudget out;
    EXPECT_EQ(fit_prompt_budget(tok, {"Hello", "<|en|>"}, whisper, "", 224, "whisper run", out), 1);
    EXPECT_TRUE(log.has(3, "vocabulary contains the control token \"<|en|>\" (id " + std::to_string(en) +
                               "); control tokens are not accepted in prompting text"))
        << log.dump();
  }
  {
    testkit::LogCapture log;
    PromptBudget out;
    // The extra < in front means the search must also try the second one as a possible start of a
    // token.
    EXPECT_EQ(fit_prompt_budget(tok, {"Hello"}, whisper, "so <<|im_start|> x", 224, "whisper run", out), 1);
    EXPECT_TRUE(log.has(3, "prompt contains the control token \"<|im_start|>\"")) << log.dump();
  }
  // An empty context is not encoded: a tokenizer that cannot encode is
  // never asked.
  {
    testkit::LogCapture log;
    // Without merges this tokenizer cannot encode text. The empty request still succeeds, and the
    // later call with "x" returns 4, which confirms that encoding really would have failed.
    const Tokenizer broken = testkit::load_tokenizer(testkit::gpt2_vocab({.pre = "gpt2", .merges = false}).get());
    PromptBudget out;
    EXPECT_EQ(fit_prompt_budget(broken, {}, whisper, "", 10, "whisper run", out), 0);
    EXPECT_TRUE(log.messages().empty()) << log.dump();
    EXPECT_EQ(fit_prompt_budget(broken, {}, whisper, "x", 10, "whisper run", out), 4);
  }
}

TEST(PromptBudget, CandidateShapes) {
  // Two bytes of opening, 44 of filling and two of closing make 48, the longest text that is
  // looked up; the next string is one byte longer.
  const std::string bar48 = "<|" + std::string(44, 'x') + "|>";
  const std::string bar49 = "<|" + std::string(45, 'x') + "|>";
  Tokenizer tok;
  // Ids follow list order, so <s> is 1 and [X] is 2. Those two are refused for their bos and eos
  // roles, whatever their shape, whereas <tag> has no role and no bars and passes.
  ASSERT_EQ(tok.init_from_tokens({"a", "<s>", "[X]", "<tag>", bar48, bar49, "<||>", "[|y|]"},
                                 {.unknown = -1, .bos = 1, .eos = 2, .blank = -1}),
            0);
  tok.add_special("<|special|>", 40000);
  const struct {
    std::string text;
    transcribe_status status;
  } cases[] = {
      {"a <s> b", 1},           // bos
      {"a [X] b", 1},           // eos
      {"a <tag> b", 0},         // an ordinary token of any shape
      {"a <unknown> b", 0},     // not a token
      {bar48, 1},               // 48 bytes: looked up, bar shape
      {bar49, 0},               // longer: never looked up
      {"<||>", 1},              // four bytes with the bars
      {"[|y|]", 1},             // square brackets too
      {"x <|special|>", 1},     // texts registered by add_special count
      {"<", 0},
      {"<s", 0},
      {"", 0},
  };
  for (const auto& k : cases) {
    testkit::LogCapture log;
    EXPECT_EQ(tok.reject_control_tokens(k.text, "prefix"), k.status) << k.text;
    EXPECT_EQ(log.count(3, "prefix contains the control token"), k.status ? 1u : 0u) << k.text;
  }

  // Starts with a value so the refusal can be seen to leave it alone; the empty text afterwards
  // succeeds and clears it.
  std::vector<std::int32_t> out = {5};
  EXPECT_EQ(tok.encode_checked("<s>", out, "prompt"), 1);
  EXPECT_EQ(out, std::vector<std::int32_t>{5});  // untouched on refusal
  EXPECT_EQ(tok.encode_checked("", out, "prompt"), 0);
  EXPECT_TRUE(out.empty());
}

TEST(PromptText, TrimAndCollect) {
  EXPECT_EQ(trim_whitespace("  a b \n"), "a b");
  EXPECT_EQ(trim_whitespace(" \t"), "");
  EXPECT_EQ(trim_whitespace("\v\fx\r"), "x");
  EXPECT_EQ(trim_whitespace("a\xC2\xA0"), "a\xC2\xA0");  // only ASCII white space

  // Null and empty entries are skipped and the others keep their order. A negative count, a null
  // array with a positive count and null parameters all give an empty list.
  const char* entries[] = {"first", "", nullptr, "fourth"};
  transcribe_run_params params{};
  params.vocabulary = entries;
  params.n_vocabulary = 4;
  EXPECT_EQ(collect_vocabulary_terms(&params), (std::vector<std::string>{"first", "fourth"}));
  params.n_vocabulary = -1;
  EXPECT_TRUE(collect_vocabulary_terms(&params).empty());
  params.n_vocabulary = 2;
  params.vocabulary = nullptr;
  EXPECT_TRUE(collect_vocabulary_terms(&params).empty());
  EXPECT_TRUE(collect_vocabulary_terms(nullptr).empty());
}
