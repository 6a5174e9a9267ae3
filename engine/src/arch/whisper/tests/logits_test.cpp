// Whisper's host-side decoding rules and samplers on hand-made rows.
#include "arch/whisper/logits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace transcribe;

// Checks the rules and samplers that turn a row of logits into a token, against results worked out
// in the tests. The rule tests fill a row of V logits, pass it with a token history through
// rules(), which edits it in place, and ask allowed() which ids were masked to minus infinity. The
// sampling and measure tests mostly use rows of a few entries, whose soft-max can be summed by
// hand. The ids from kTb to V - 1 are the 1501 timestamps, 0.02 s apart.
constexpr int V = 51865;
constexpr int kEot = 50257;
constexpr int kNoTs = 50363;
constexpr int kTb = 50364;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Rounds instead of truncating, because 0.02 has no exact binary form and a quotient may fall just
// under the whole step. ts(1.0) is 50364 + 50 = 50414.
int ts(double seconds) { return kTb + static_cast<int>(std::lround(seconds / 0.02)); }

std::vector<float> flat_row(float value = 0.0f) { return std::vector<float>(V, value); }

void rules(std::vector<float>& row, const std::vector<int32_t>& tokens, int cap = -1, bool on = true) {
  whisper_apply_timestamp_rules(row, tokens, on, kNoTs, kTb, V, kEot, cap);
}

bool allowed(const std::vector<float>& row, int id) { return row[static_cast<size_t>(id)] > -kInf; }

TEST(WhisperTimestampRules, FirstStepWithCapAllowsOnlyEarlyTimestamps) {
  std::vector<float> row = flat_row();
  // With no history the row must open with a timestamp, and the cap counts steps from kTb: 50
  // admits ids up to 50414 (1.00 s) and refuses 50415 (1.02 s).
  rules(row, {}, 50);
  EXPECT_FALSE(allowed(row, kEot));
  EXPECT_FALSE(allowed(row, 100));
  EXPECT_FALSE(allowed(row, kNoTs));
  EXPECT_TRUE(allowed(row, ts(0.0)));
  EXPECT_TRUE(allowed(row, ts(1.0)));
  EXPECT_FALSE(allowed(row, ts(1.02)));
}

// Text and end of text far above the timestamps, so that the timestamp
// mass never decides here.
std::vector<float> text_row() {
  std::vector<float> row = flat_row();
  for (int id : {300, 301, 302, kEot}) row[static_cast<size_t>(id)] = 20.0f;
  return row;
}

TEST(WhisperTimestampRules, PairsAndMonotonicTimes) {
  // A timestamp that closes a text run: no text, later timestamps or end.
  std::vector<float> row = text_row();
  // The closing time itself stays open, since the next segment may start where this one ended;
  // only earlier times are masked.
  rules(row, {ts(0.0), 300, ts(1.0)});
  EXPECT_FALSE(allowed(row, 300));
  EXPECT_TRUE(allowed(row, kEot));
  EXPECT_TRUE(allowed(row, ts(1.0)));
  EXPECT_TRUE(allowed(row, ts(2.0)));
  EXPECT_FALSE(allowed(row, ts(0.98)));
  // A timestamp that opens a segment: text must follow.
  row = text_row();
  rules(row, {ts(0.0)});
  EXPECT_FALSE(allowed(row, ts(0.5)));
  EXPECT_TRUE(allowed(row, 300));
  // Later timestamps must pass the last one.
  row = text_row();
  // After text the bound is strict: 1.00 s was already used as a start, so a segment ending there
  // would have no length.
  rules(row, {ts(0.0), 300, ts(1.0), ts(1.0), 301});
  EXPECT_FALSE(allowed(row, ts(1.0)));
  EXPECT_TRUE(allowed(row, ts(1.02)));
  EXPECT_TRUE(allowed(row, 302));
}

TEST(WhisperTimestampRules, OffLeavesTheRowAlone) {
  std::vector<float> row = flat_row(0.5f);
  // A cap of 0 with an empty history would mask nearly the whole row if the rules were on, so an
  // untouched row shows that the switch wins.
  rules(row, {}, 0, false);
  for (float x : row) ASSERT_EQ(x, 0.5f);
}

TEST(WhisperTimestampRules, TimestampMassBeatsTheBestTextToken) {
  std::vector<float> row = flat_row(-kInf);
  row[300] = 5.0f;  // the single largest logit
  for (int i = kTb; i < V; ++i) row[static_cast<size_t>(i)] = 0.0f;  // log 1501 ≈ 7.3 in total
  // The history ends in text, so the pairing rules permit both kinds of token and only the mass
  // decides: 7.3 beats 5 here, but loses to 9 below.
  rules(row, {300});
  EXPECT_FALSE(allowed(row, 300));
  EXPECT_TRUE(allowed(row, ts(3.0)));
  // Without the mass, text stays.
  row = flat_row(-kInf);
  row[300] = 9.0f;
  for (int i = kTb; i < V; ++i) row[static_cast<size_t>(i)] = 0.0f;
  rules(row, {300});
  EXPECT_TRUE(allowed(row, 300));
}

TEST(WhisperSampling, GreedyAndTemperature) {
  std::vector<float> row = {1.0f, 3.0f, 3.0f, -kInf, 2.0f};
  float lp = 0.0f;
  // Ids 1 and 2 tie at 3.0, and the lower id wins.
  EXPECT_EQ(whisper_sample_greedy(row, &lp), 1);
  // The sum is taken relative to the largest logit: 0.135 + 2 + 0.368 = 2.503, so the
  // log-probability is about -0.918.
  const double z = std::exp(1.0 - 3) + 2 + std::exp(2.0 - 3);
  EXPECT_NEAR(lp, -std::log(z), 1e-6);
  EXPECT_NEAR(whisper_token_logprob(row, 1, 1.0f), lp, 1e-6);
  std::mt19937 rng(42);
  EXPECT_EQ(whisper_sample_temperature(row, 0.0f, rng, nullptr), 1);
  std::vector<float> dead(4, -kInf);
  // With no finite logit there is nothing to draw from, and the sampler falls back to id 0.
  EXPECT_EQ(whisper_sample_temperature(dead, 1.0f, rng, nullptr), 0);
  float dead_lp = 0.0f;
  whisper_sample_greedy(dead, &dead_lp);
  EXPECT_EQ(dead_lp, -kInf);
  // Id 7 lies past the five entries and counts as impossible instead of being read.
  EXPECT_EQ(whisper_token_logprob(row, 7, 1.0f), -kInf);
  // At T = 0.5 the log-probability is that of the halved logits.
  const double zh = std::exp(0.5 - 1.5) + 2 + std::exp(1.0 - 1.5);
  EXPECT_NEAR(whisper_token_logprob(row, 4, 0.5f), 1.0 - 1.5 - std::log(zh), 1e-6);
}

TEST(WhisperSampling, SameSeedSameChoicesAndTheDrawFollowsTheProbabilities) {
  std::vector<float> row = {0.0f, 1.0f, 2.0f, -kInf};
  std::vector<double> scratch;
  std::mt19937 a(7), b(7);
  std::vector<int> counts(4, 0);
  for (int i = 0; i < 3000; ++i) {
    const int x = whisper_sample_temperature(row, 1.0f, a, &scratch);
    // Both generators must advance equally, with or without a scratch buffer, or the two sequences
    // would part.
    ASSERT_EQ(x, whisper_sample_temperature(row, 1.0f, b, nullptr));
    ++counts[static_cast<size_t>(x)];
  }
  EXPECT_EQ(counts[3], 0);
  EXPECT_GE(scratch.size(), row.size());
  // Soft-max probabilities 0.090, 0.245, 0.665.
  EXPECT_NEAR(counts[2] / 3000.0, 0.665, 0.04);
  EXPECT_NEAR(counts[0] / 3000.0, 0.090, 0.03);
  // The draw is built from two generator outputs as a 53-bit fraction.
  std::mt19937 g(123);
  const uint32_t u1 = g(), u2 = g();
  // The upper 21 bits of the first output go below the 32 bits of the second: 2097152 is 2^21,
  // 2048 is 2^11 and the divisor is 2^53. The order of the two outputs therefore matters.
  const double u = (u2 * 2097152.0 + std::floor(u1 / 2048.0)) / 9007199254740992.0;
  std::mt19937 h(123);
  const std::vector<float> two = {0.0f, 0.0f};
  // Two equal logits weigh 1 each, so the draw is scaled by the total of 2 and picks id 0 while it
  // is below the first weight.
  EXPECT_EQ(whisper_sample_temperature(two, 1.0f, h, nullptr), u * 2.0 < 1.0 ? 0 : 1);
}

TEST(WhisperMeasures, CompressionRatioAndProbabilities) {
  EXPECT_EQ(whisper_compression_ratio({}, V), 0.0f);
  std::vector<int32_t> repeated(400, 1234);
  EXPECT_GT(whisper_compression_ratio(repeated, V), 10.0f);
  std::vector<int32_t> varied;
  uint32_t x = 1;
  for (int i = 0; i < 400; ++i) {
    x = x * 1103515245u + 12345u;
    // The low bits of this generator repeat after short periods, so they are shifted out;
    // otherwise the ids would compress too well.
    varied.push_back(static_cast<int32_t>((x >> 8) % 50000u));
  }
  EXPECT_LT(whisper_compression_ratio(varied, V), 2.0f);
  std::vector<float> row = {0.0f, std::log(3.0f), -kInf};
  EXPECT_NEAR(whisper_token_probability(row, 1), 0.75, 1e-6);
  EXPECT_EQ(whisper_token_probability(row, 2), 0.0f);
  EXPECT_EQ(whisper_token_probability(row, 9), 0.0f);
  const std::vector<float> lps = {-1.0f, -2.0f};
  EXPECT_FLOAT_EQ(whisper_average_logprob(lps), -1.5f);
  EXPECT_EQ(whisper_average_logprob({}), -kInf);
  std::vector<float> sup = flat_row();
  // Only 5 is a valid index. V is the first id past the end, and the others must be skipped
  // without touching memory outside the row.
  const std::vector<int32_t> ids = {5, -1, V, 70000};
  whisper_suppress(sup, ids);
  EXPECT_FALSE(allowed(sup, 5));
  EXPECT_TRUE(allowed(sup, 6));
}

}  // namespace
