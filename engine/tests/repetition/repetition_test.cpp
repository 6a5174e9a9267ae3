// The repetition detector, the trim, the two checks of a decode loop and the
// switch that turns the guard off.
#include "kit/engine/log_capture.hpp"
#include "repetition.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using transcribe::find_repetition;
using transcribe::kRepetitionBudgetStop;
using transcribe::kRepetitionStopCheck;

// Distinct tokens from `first` on.
std::vector<int32_t> distinct(int n, int32_t first = 1000) {
  // Rising ids never repeat, and starting at 1000 keeps them apart from the single-digit tokens
  // used for the repeated blocks.
  std::vector<int32_t> v;
  for (int i = 0; i < n; ++i) v.push_back(first + i);
  return v;
}

std::vector<int32_t> copies(const std::vector<int32_t>& block, int n) {
  std::vector<int32_t> v;
  for (int i = 0; i < n; ++i) v.insert(v.end(), block.begin(), block.end());
  return v;
}

// The left side is taken by value, so the operands of an expression such as prefix + copies(...)
// stay unchanged.
std::vector<int32_t> operator+(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int stop_check(const std::vector<int32_t>& t) {
  return find_repetition(t.data(), static_cast<int>(t.size()), kRepetitionStopCheck);
}

// The first prefix length of a growing output at which the stop check
// fires, or 0.
int fires_at(const std::vector<int32_t>& t) {
  // Growing by one token imitates a decode loop that checks after every token, so the result is
  // the earliest moment of a stop.
  for (size_t n = 1; n <= t.size(); ++n)
    if (find_repetition(t.data(), static_cast<int>(n), kRepetitionStopCheck) != 0) return static_cast<int>(n);
  return 0;
}

TEST(Repetition, DetectorCases) {
  // Ten unrelated tokens in front: with 64 copies of one token the check fires at 10 + 64 = 74,
  // and 32 pairs also make 64 tokens and fire at 74.
  const auto prefix = distinct(10, 500);
  struct Case {
    const char* what;
    std::vector<int32_t> tokens;
    int fires_at;  // 0: never
    int block;     // the block reported for the whole sequence
  };
  const std::vector<Case> cases = {
      {"63 copies of a token", prefix + copies({7}, 63), 0, 0},
      {"the 64th copy", prefix + copies({7}, 64), 74, 1},
      {"an alternating pair after a prefix", prefix + copies({3, 4}, 32), 74, 2},
      {"64 identical tokens are block 1", copies({9}, 64), 64, 1},
      {"a 30-token phrase 7 times", copies(distinct(30), 7), 210, 30},
      {"a 30-token phrase 6 times", copies(distinct(30), 6), 0, 0},
      {"a 129-token phrase 4 times", copies(distinct(129), 4), 0, 0},
      {"no repetition", distinct(1000), 0, 0},
      {"nothing", {}, 0, 0},
  };
  for (const Case& c : cases) {
    // Two views of a case: when the growing output first trips the check, and which block length
    // the full sequence reports. For 64 equal tokens that is 1, although 2 or 4 would divide the
    // run as well.
    EXPECT_EQ(fires_at(c.tokens), c.fires_at) << c.what;
    EXPECT_EQ(stop_check(c.tokens), c.block) << c.what;
  }
  // The 129-token phrase is caught at the budget stop (3 copies).
  const auto long_phrase = copies(distinct(129), 3);
  // 3 x 129 = 387 tokens are enough here, while the stop check above stays silent even at 4 x 129
  // = 516.
  EXPECT_EQ(find_repetition(long_phrase.data(), static_cast<int>(long_phrase.size()), kRepetitionBudgetStop), 129);
  EXPECT_EQ(find_repetition(nullptr, 5, kRepetitionStopCheck), 0);
}

TEST(Repetition, TrimKeepsOneCopy) {
  // 4 + 5 x 3 = 19 tokens. With block 3 the length to keep is 4 + 3 = 7; with block 0 it is all
  // 19. The function returns a length and leaves the tokens alone.
  const auto t = distinct(4) + copies({1, 2, 3}, 5);
  EXPECT_EQ(transcribe::trim_repeated_tail(t.data(), static_cast<int>(t.size()), 3), 7);
  EXPECT_EQ(transcribe::trim_repeated_tail(t.data(), static_cast<int>(t.size()), 0), 19);
  const auto single = copies({5}, 10);
  EXPECT_EQ(transcribe::trim_repeated_tail(single.data(), 10, 1), 1);
}

TEST(Repetition, ChecksOfADecodeLoop) {
  // With the guard off the checks change nothing, so the expectations below could not hold.
  if (!transcribe::repetition_guard_enabled()) GTEST_SKIP() << "guard switched off in this environment";
  testkit::LogCapture log;
  auto run = distinct(10) + copies({7}, 64);
  // Trims the vector in place: of 74 tokens, the ten distinct ones and a single 7 remain, the 11
  // named in the message.
  EXPECT_TRUE(transcribe::repetition_guard_apply(run, "cohere run", 2));
  EXPECT_EQ(run, distinct(10) + copies({7}, 1));
  EXPECT_TRUE(log.has(2,
                      "cohere run: output began repeating a 1-token block; decode stopped with the repeats dropped "
                      "(11 tokens kept). The transcript may be incomplete."));
  auto fine = distinct(100);
  EXPECT_FALSE(transcribe::repetition_guard_apply(fine, "cohere run", 2));
  EXPECT_EQ(fine.size(), 100u);

  // 40 tokens ending in a 35-token loop: below the stop check, caught at
  // the budget stop.
  auto budget = distinct(5) + copies({8}, 35);
  EXPECT_FALSE(transcribe::repetition_guard_apply(budget, "loop", 2));
  // Returns the number dropped, not the number kept: 40 - 6 = 34.
  EXPECT_EQ(transcribe::repetition_budget_stop_apply(budget, "loop", 2), 34);
  EXPECT_EQ(budget.size(), 6u);
  EXPECT_TRUE(log.has(2, "loop: dropped 34 tokens of a repeating 1-token block at the budget stop"));
  auto none = distinct(40);
  EXPECT_EQ(transcribe::repetition_budget_stop_apply(none, "loop", 2), 0);
}

TEST(RepetitionSwitch, FollowsTheEnvironment) {
  const char* expected = std::getenv("EXPECT_GUARD");
  // The process that starts this test has to set EXPECT_GUARD; any value other than "on" means the
  // guard is expected off.
  ASSERT_NE(expected, nullptr);
  const bool on = std::string(expected) == "on";
  EXPECT_EQ(transcribe::repetition_guard_enabled(), on);
  // Changing the environment later has no effect.
  ::setenv("TRANSCRIBE_NO_REPETITION_GUARD", on ? "1" : "0", 1);
  // The answer must match the first one, so the switch is settled once per process and a later
  // setenv cannot flip it.
  EXPECT_EQ(transcribe::repetition_guard_enabled(), on);
  auto run = copies({7}, 64);
  // Both apply functions obey the switch: when it is off, the 64 tokens stay and the budget stop
  // drops 0 instead of 39.
  EXPECT_EQ(transcribe::repetition_guard_apply(run, "t", 2), on);
  EXPECT_EQ(run.size(), on ? 1u : 64u);
  auto budget = copies({8}, 40);
  EXPECT_EQ(transcribe::repetition_budget_stop_apply(budget, "t", 2), on ? 39 : 0);
}

}  // namespace
