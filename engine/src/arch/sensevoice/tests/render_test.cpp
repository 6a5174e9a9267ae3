// The greedy CTC decode and its rendering over synthetic log-probabilities:
// collapsing, ties, the language rules, the tags in the text, the segment.
#include "sensevoice_test_util.hpp"

namespace {

using namespace sensevoice_test;
using transcribe::sensevoice::render_transcript;
// Feeds made-up log-probability rows to render_transcript and checks the ids, tokens, texts,
// language and segment it leaves in the session. frames builds a V-wide row for each wanted id;
// the fixture's render clears the old result, derives the frame count from the row width and
// returns the decoded ids. No encoder runs here.
constexpr int V = testkit::kSvTokens;

// One row per frame, the given id on top.
std::vector<float> frames(const std::vector<int>& best) {
  std::vector<float> lp(best.size() * V, -5.0f);
  // The rows are not normalised: 25 entries of exp(-5) and one of exp(-0.1) sum to about 1.07.
  // Greedy decoding looks at the order within a row, so the sum does not matter.
  for (size_t t = 0; t < best.size(); ++t) lp[t * V + static_cast<size_t>(best[t])] = -0.1f;
  return lp;
}

class SenseVoiceRender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(load_file(testkit::sensevoice_gguf(), dir_, model_), 0);
    session_ = open_session(model_.get());
  }
  SenseVoiceSession& s() { return *as_sensevoice(session_); }
  const SenseVoiceModel& m() { return *as_sensevoice(model_); }
  std::vector<int32_t> render(const std::vector<float>& lp, int vocab = V, const transcribe_run_params* p = nullptr,
                              const char* language = nullptr, int64_t n = 16000) {
    // Without this, a valid flag or text left by an earlier call could pass for the new result.
    s().clear_result();
    EXPECT_EQ(render_transcript(s(), m(), p, lp.data(), static_cast<int>(lp.size() / vocab), vocab, language, n), 0);
    return s().ctc_ids;
  }

  // Members are destroyed in reverse order: the session goes before the model it was opened on,
  // the model before its folder.
  testkit::TempFolder dir_;
  ModelPtr model_;
  SessionPtr session_;
};

TEST_F(SenseVoiceRender, GreedyCollapse) {
  using testkit::kSvHello;
  using testkit::kSvWorld;
  // The blank in the third frame keeps two hellos apart; direct repeats merge.
  EXPECT_EQ(render(frames({kSvHello, kSvHello, 0, kSvHello, kSvWorld, kSvWorld})),
            (std::vector<int32_t>{kSvHello, kSvHello, kSvWorld}));
  std::vector<float> tie(V, -3.0f);
  tie[kSvWorld] = tie[kSvHello] = -0.5f;
  EXPECT_EQ(render(tie), (std::vector<int32_t>{kSvHello}));
  // A vocabulary of one: every frame is the blank, nothing is emitted and
  // the result stays empty and not valid.
  const std::vector<float> one(5, -1.0f);
  EXPECT_TRUE(render(one, 1).empty());
  EXPECT_EQ(s().valid, 0);
  EXPECT_TRUE(s().segments.empty());
  EXPECT_TRUE(render(frames({0, 0, 0})).empty());
  EXPECT_EQ(s().valid, 0);
}

TEST_F(SenseVoiceRender, LanguageFromTheFirstTag) {
  using namespace testkit;
  // The language is set when none was requested (null, empty or auto) and the first id is a
  // language tag; a tag in second place does not count.
  const struct {
    std::vector<int> ids;
    const char* requested;
    const char* language;
  } cases[] = {
      {{kSvEn, kSvHello}, nullptr, "en"},      {{kSvZh, kSvHello}, "", "zh"},
      {{kSvYue, kSvHello}, "auto", "yue"},     {{kSvZh, kSvHello}, "zh", ""},
      {{kSvEn, kSvHello}, "de", ""},           {{kSvHello, kSvEn}, nullptr, ""},
      {{kSvNospeech, kSvHello}, nullptr, ""},  {{kSvSpeech, kSvEn}, nullptr, ""},
  };
  for (const auto& c : cases) {
    render(frames(c.ids), V, nullptr, c.requested);
    // Streaming a null char pointer is undefined, hence the replacement text.
    EXPECT_EQ(s().language, c.language) << c.ids[0] << " " << (c.requested ? c.requested : "(null)");
  }
}

TEST_F(SenseVoiceRender, TokensTextRawTextAndSegment) {
  using namespace testkit;
  const std::vector<int> ids = {kSvEn, kSvNeutral, kSvHello, kSvWorld, kSvWithItn};
  // 16001 samples at 16 kHz are 1000.06 ms, which becomes the 1000 checked below.
  render(frames(ids), V, nullptr, nullptr, 16001);
  ASSERT_EQ(s().tokens.size(), 5u);
  EXPECT_EQ(s().tokens[0].text, "<|en|>");
  EXPECT_EQ(s().tokens[2].text, " hello");
  EXPECT_EQ(s().tokens[2].id, kSvHello);
  EXPECT_EQ(s().tokens[2].word_index, -1);
  EXPECT_EQ(s().tokens[2].t1_ms, 0);
  // text loses the tags and then the space in front of hello; raw_text keeps both.
  EXPECT_EQ(s().text, "hello world");
  EXPECT_EQ(s().raw_text, "<|en|><|NEUTRAL|> hello world<|withitn|>");
  EXPECT_EQ(s().valid, 1);
  EXPECT_EQ(s().timestamp_kind, 0);
  ASSERT_EQ(s().segments.size(), 1u);
  EXPECT_EQ(s().segments[0].text, "hello world");
  EXPECT_EQ(s().segments[0].t0_ms, 0);
  EXPECT_EQ(s().segments[0].t1_ms, 1000);
  EXPECT_EQ(s().segments[0].n_tokens, 5);
  EXPECT_EQ(s().segments[0].n_words, 0);

  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.keep_special_tags = 1;
  render(frames(ids), V, &p, nullptr, 8);
  EXPECT_EQ(s().text, "<|en|><|NEUTRAL|> hello world<|withitn|>");
  EXPECT_EQ(s().segments[0].t1_ms, 1);  // 0.5 ms rounds away from zero
  // A leading word piece loses its space in the text only.
  render(frames({kSvHello}), V, &p);
  EXPECT_EQ(s().text, "hello");
  EXPECT_EQ(s().raw_text, " hello");
}

}  // namespace
