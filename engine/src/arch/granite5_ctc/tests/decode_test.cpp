// Host tables and decoding: position rows, pad and frame masks, greedy CTC
// with its probabilities, whitespace collapse and the result records.
#include "granite5_ctc_test_util.hpp"

#include <limits>

namespace {

using namespace g5_test;
namespace g5 = transcribe::granite5_ctc;

constexpr float kM = -1e30f;

TEST(Granite5CtcTables, PositionRows) {
  EXPECT_EQ(g5::position_rows(4, 6), (std::vector<int32_t>{9, 8, 7, 6, 5, 4, 3}));
  EXPECT_EQ(g5::position_rows(1, 3), (std::vector<int32_t>{3}));
}

// Row i of the C x C slice of utterance b, chunk k.
std::vector<float> row(const std::vector<float>& mask, int C, int n_chunks, int b, int k, int i) {
  const auto* p = mask.data() + (static_cast<size_t>(b * n_chunks + k) * C + i) * C;
  return {p, p + C};
}

TEST(Granite5CtcTables, PadMaskOfOneUtterance) {
  // L 10 at C 4: three chunks, the last with two valid keys in every row.
  const std::vector<float> mask = g5::pad_mask(4, 10, {});
  ASSERT_EQ(mask.size(), 3u * 16u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(row(mask, 4, 3, 0, 0, i), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(row(mask, 4, 3, 0, 1, i), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(row(mask, 4, 3, 0, 2, i), (std::vector<float>{0, 0, kM, kM}));
  }
  EXPECT_TRUE(std::isfinite(mask.back()));
}

TEST(Granite5CtcTables, PadMaskOfABatch) {
  // Lengths 10, 10, 7: the third utterance's chunk 1 masks keys 3 and up,
  // its chunk 2 every key.
  const std::vector<float> mask = g5::pad_mask(4, 10, {10, 10, 7});
  ASSERT_EQ(mask.size(), 3u * 3u * 16u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(row(mask, 4, 3, 1, 2, i), (std::vector<float>{0, 0, kM, kM}));
    EXPECT_EQ(row(mask, 4, 3, 2, 0, i), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(row(mask, 4, 3, 2, 1, i), (std::vector<float>{0, 0, 0, kM}));
    EXPECT_EQ(row(mask, 4, 3, 2, 2, i), (std::vector<float>{kM, kM, kM, kM}));
  }
}

TEST(Granite5CtcTables, FrameMask) {
  EXPECT_EQ(g5::frame_mask(4, {4, 2, 9}), (std::vector<float>{1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(g5::frame_mask(3, {}), (std::vector<float>{1, 1, 1}));
}

// A row whose class `best` wins by `margin` over zeros.
std::vector<float> frames_of(const std::vector<int>& winners, int V) {
  std::vector<float> logits(winners.size() * static_cast<size_t>(V), 0.0f);
  for (size_t t = 0; t < winners.size(); ++t) logits[t * V + static_cast<size_t>(winners[t])] = 3.0f;
  return logits;
}

TEST(Granite5CtcDecode, GreedyCollapsesRepeatsAndDropsBlanks) {
  const int V = 8;
  const std::vector<float> logits = frames_of({0, 5, 5, 0, 5, 7, 7, 0}, V);
  std::vector<g5::CtcTokenHit> hits = {{1, 1.0f, 1}};
  g5::greedy_ctc(logits.data(), 8, V, 0, hits);
  ASSERT_EQ(hits.size(), 3u);
  const int ids[] = {5, 5, 7}, frames[] = {1, 4, 5};
  const double p = std::exp(3.0) / (std::exp(3.0) + 7.0);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hits[i].id, ids[i]);
    EXPECT_EQ(hits[i].frame, frames[i]);
    EXPECT_NEAR(hits[i].p, p, 1e-6);
  }
  // An all-equal row: the lowest class wins, here the blank.
  const std::vector<float> flat(V, 0.5f);
  g5::greedy_ctc(flat.data(), 1, V, 0, hits);
  EXPECT_TRUE(hits.empty());
  // A blank elsewhere: class 0 is an ordinary token.
  g5::greedy_ctc(flat.data(), 1, V, 3, hits);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 0);
  EXPECT_NEAR(hits[0].p, 1.0 / V, 1e-7);
  g5::greedy_ctc(nullptr, 4, V, 0, hits);
  EXPECT_TRUE(hits.empty());
}

TEST(Granite5CtcDecode, CollapseWhitespace) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{" hello\tworld \n", "hello world"}, Case{"a\r\n\r\nb", "a b"},
                        Case{"a\vb\fc", "a\vb\fc"}, Case{"  \t ", ""}, Case{"привет  мир", "привет мир"},
                        Case{"x", "x"}}) {
    std::string s = c.in;
    g5::collapse_whitespace(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(Granite5CtcDecode, ResultWithAndWithoutHits) {
  testkit::TempFolder dir;
  ModelPtr m;
  ASSERT_EQ(load_file(testkit::granite5_ctc_gguf(), dir, m), 0);
  SessionPtr s = open_session(m.get());
  const Granite5CtcModel& g = *as_g5(m);
  s->text = "old";
  s->tokens.resize(2);
  s->segments.resize(1);
  g5::build_result(*s, g.tokenizer_, g.hparams, {}, 1234);
  EXPECT_EQ(s->valid, 1);
  EXPECT_EQ(s->timestamp_kind, 0);
  EXPECT_EQ(s->text, "");
  EXPECT_EQ(s->raw_text, "");
  EXPECT_TRUE(s->tokens.empty());
  EXPECT_TRUE(s->segments.empty());

  g5::build_result(*s, g.tokenizer_, g.hparams, {{testkit::kG5Hello, 0.75f, 3}, {testkit::kG5World, 0.5f, 9}}, 1234);
  EXPECT_EQ(s->raw_text, "Hello world");
  EXPECT_EQ(s->text, "Hello world");
  ASSERT_EQ(s->tokens.size(), 2u);
  EXPECT_EQ(s->tokens[1].text, " world");
  EXPECT_EQ(s->tokens[1].p, 0.5f);
  EXPECT_EQ(s->tokens[1].word_index, -1);
  EXPECT_EQ(s->tokens[1].t0_ms, 0);
  ASSERT_EQ(s->segments.size(), 1u);
  EXPECT_EQ(s->segments[0].t1_ms, 1234);
  EXPECT_EQ(s->segments[0].n_tokens, 2);
  EXPECT_EQ(s->segments[0].text, "Hello world");
  EXPECT_TRUE(s->words.empty());
}

}  // namespace
