// Cutting window tokens into segments, and the raw text.
#include "arch/whisper/segments.hpp"

#include "kit/engine/tokenizer_fixtures.hpp"
#include "kit/engine/whisper_gguf.hpp"

#include <gtest/gtest.h>

namespace {

using namespace transcribe;
constexpr int kTb = testkit::kWhisperFirstTimestamp;
constexpr int64_t V = testkit::kWhisperVocab;

// Timestamp ids count up from kTb in steps of 0.02 s. Adding 0.5 before the cast rounds to the
// nearest step, so a quotient just under a whole number is not cut down: ts(1.0) is kTb + 50 and
// ts(2.5) is kTb + 125.
int ts(double s) { return kTb + static_cast<int>(s / 0.02 + 0.5); }

// Byte tokens of a plain ASCII text (the fixture's ids 0..255 are bytes).
std::vector<int32_t> text_ids(const std::string& s) {
  std::vector<int32_t> ids;
  // Going through unsigned char keeps bytes above 127 from turning into negative ids where char is
  // signed.
  for (unsigned char c : s) ids.push_back(c);
  return ids;
}

// The tokenizer is loaded once for the suite and shared through a static pointer, so tests must
// leave it unchanged.
class WhisperSegments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testkit::GgufPtr g = testkit::gpt2_vocab();
    tok_ = new Tokenizer(testkit::load_tokenizer(g.get()));
  }
  static void TearDownTestSuite() { delete tok_; }
  // By default the window starts at 30 s and has 3000 frames of 10 ms, which makes one timestamp
  // step two frames. Segment times come back with start_ms added.
  WindowSegments cut(const std::vector<int32_t>& tokens, int64_t start_ms = 30000, int n = 3000,
                     bool timestamps = true) {
    return whisper_tokens_to_segments(tokens, start_ms, n, timestamps, kTb, V, *tok_);
  }
  static std::vector<int32_t> join(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  static inline Tokenizer* tok_ = nullptr;
};

TEST_F(WhisperSegments, FinishedSegmentsKeepTheWholeWindow) {
  // The doubled ts(1.0) closes the first segment and opens the second, and the single ts(2.5)
  // closes the last.
  const auto t = join({{ts(0.0)}, text_ids(" one"), {ts(1.0), ts(1.0)}, text_ids(" two "), {ts(2.5)}});
  const WindowSegments w = cut(t);
  ASSERT_EQ(w.segments.size(), 2u);
  EXPECT_EQ(w.segments[0].text, "one");
  EXPECT_EQ(w.segments[0].t0_ms, 30000);
  EXPECT_EQ(w.segments[0].t1_ms, 31000);
  EXPECT_EQ(w.segments[1].text, "two");
  EXPECT_EQ(w.segments[1].t0_ms, 31000);
  EXPECT_EQ(w.segments[1].t1_ms, 32500);
  // With no text left open, the seek skips the whole window and not just the 250 frames up to 2.5
  // s.
  EXPECT_EQ(w.seek_advance, 3000);
  EXPECT_EQ(w.token_lists.size(), 2u);
}

TEST_F(WhisperSegments, UnfinishedTextIsDecodedAgain) {
  const auto a = text_ids(" A");
  // " B" has no closing timestamp, so the tokens are kept only through the last pair and the next
  // window starts there: 50 steps of two frames give an advance of 100.
  const auto t = join({{ts(0.0)}, a, {ts(1.0), ts(1.0)}, text_ids(" B")});
  const WindowSegments w = cut(t, 0);
  ASSERT_EQ(w.segments.size(), 1u);
  EXPECT_EQ(w.segments[0].text, "A");
  EXPECT_EQ(w.segments[0].t1_ms, 1000);
  ASSERT_EQ(w.token_lists.size(), 1u);
  EXPECT_EQ(w.token_lists[0], join({{ts(0.0)}, a, {ts(1.0), ts(1.0)}}));
  EXPECT_EQ(w.seek_advance, 100);
}

TEST_F(WhisperSegments, WindowsWithoutPairs) {
  // Text without a closing timestamp spans half the window's frames.
  WindowSegments w = cut(join({{ts(0.0)}, text_ids(" hi")}), 0, 3001);
  ASSERT_EQ(w.segments.size(), 1u);
  // The halving is an integer division: 3001 / 2 gives 1500 steps of 20 ms, so the segment ends at
  // 30000 ms.
  EXPECT_EQ(w.segments[0].t1_ms, 1500 * 20);
  // The last timestamp other than <|0.00|> ends it.
  w = cut(join({{ts(0.0)}, text_ids(" hi"), {ts(4.0)}}), 1000);
  EXPECT_EQ(w.segments[0].t1_ms, 1000 + 4000);
  // <|0.00|> then end of text: no segment, one token list, advance n.
  w = cut({ts(0.0)}, 0, 3000);
  EXPECT_TRUE(w.segments.empty());
  ASSERT_EQ(w.token_lists.size(), 1u);
  EXPECT_EQ(w.seek_advance, 3000);
  // Timestamps off: no segment, one token list.
  w = cut(text_ids(" plain"), 0, 3000, false);
  EXPECT_TRUE(w.segments.empty());
  EXPECT_EQ(w.token_lists.size(), 1u);
}

TEST_F(WhisperSegments, ClosingBeforeOpeningAndSpecialIds) {
  // The first segment opens at 2.0 s but closes at 1.0 s. Its end is raised to its start, 2000 ms,
  // so a segment never gets a negative length. The id 50300 must leave no trace in the text.
  const auto t = join({{ts(2.0)}, text_ids(" x"), {50300, ts(1.0), ts(1.0)}, text_ids(" y"), {ts(3.0)}});
  const WindowSegments w = cut(t, 0);
  ASSERT_EQ(w.segments.size(), 2u);
  EXPECT_EQ(w.segments[0].t0_ms, 2000);
  EXPECT_EQ(w.segments[0].t1_ms, 2000);
  EXPECT_EQ(w.segments[0].text, "x");
  // Over the full range, timestamps and the special id drop out and the outer space is trimmed,
  // while the space before "y" stays.
  EXPECT_EQ(whisper_segment_text(t, 0, static_cast<int>(t.size()), kTb, V, *tok_), "x y");
}

TEST_F(WhisperSegments, RawTextMarksEachTimestamp) {
  const auto t = join({{ts(0.0)}, text_ids(" hi"), {ts(1.5)}});
  // Unlike segment text, the raw text keeps the leading space and writes timestamps with two
  // decimals.
  EXPECT_EQ(whisper_detokenize(*tok_, t, kTb), "<|0.00|> hi<|1.50|>");
  EXPECT_EQ(whisper_detokenize(*tok_, {}, kTb), "");
}

}  // namespace
