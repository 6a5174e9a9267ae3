// Word count, the derived figures with their rounding, and what is stored.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/base/wire/record.hpp"
#include "stats/stats.hpp"
#include "store/tests/db_kit.hpp"

namespace vocarin::stats {
namespace {

using store::testing::FixedClock;
using store::testing::RawDb;
using store::testing::TempDir;

// A fixed instant, in Unix milliseconds in November 2023, keeps "today" the same through a whole
// test and far from the rows dated 2000-01-01 and 2000-01-02 that some tests insert.
constexpr std::int64_t kNow = 1700000000000;

// The texts mix ASCII white space with spaces of two and three bytes in UTF-8, so a counter that
// looks at single bytes would fail here. Punctuation standing alone counts as a word: "12 , 34"
// has three.
TEST(CountWords, RunsOutsideWhiteSpace) {
  struct Case {
    const char* text;
    std::uint32_t words;
  } cases[] = {
      {"", 0},
      {" \t\r\n\v\f", 0},
      {"\u3000\u00a0\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f", 0},
      {"hello world", 2},
      {"  leading and trailing  ", 3},
      {"a\u3000b\u00a0c", 3},
      {"...!?", 1},
      {"12 , 34", 3},
      {"a\u200bb", 1},  // zero width space is not White_Space
      {"\xff\xfe x", 2},  // bytes that are no UTF-8 are word characters
      {"привет, мир", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;
}

// Gives `n` one-letter words with single spaces between them, so words(3) is "w w w" and words(0)
// is an empty text.
std::string words(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += i ? " w" : "w";
  return text;
}

// GoogleTest builds a new fixture for each test, so no rows carry over. The member order matters:
// `db` is opened from `dir` and `clock`, and as the last member it is destroyed before them.
class StatsDb : public ::testing::Test {
 protected:
  TempDir dir;
  FixedClock clock{kNow};
  store::HistoryDb db = store::testing::open_test_db(dir, clock);

  // A failed query is recorded as a test failure and replaced by zeros, so the test runs on;
  // ASSERT macros cannot be used in a function that returns a value.
  StatsSummary summary(std::uint32_t typing_wpm) {
    auto s = summarize(db, typing_wpm);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s.value_or(StatsSummary{});
  }
};

// Expected figures stand in the order of StatsTotals. Typing time is taken at 80 % of the clamped
// speed: 100 words at 40 wpm count as 32 wpm, which is 187.5 s. A typing speed of 5 is raised to
// 10, giving 8 wpm and 750 s, less 60 s is 690. At 200 wpm typing takes 37.5 s, less than the 60 s
// of dictation, and the saving stops at 0.
TEST_F(StatsDb, FiguresAndRounding) {
  struct Case {
    const char* name;
    int words;
    float seconds, wait;
    std::uint32_t typing, reported_typing;
    StatsTotals expected;
  } cases[] = {
      // 187.5 s of typing less 60 s of dictation is 127.5: halves go up.
      {"worked_example", 100, 50, 10, 40, 40, {100, 1, 60, 128, 100, 2.5f}},
      {"no_dictation_time", 100, 0, 0, 40, 40, {100, 1, 0, 188, 0, 0.0f}},
      {"slow_typing_is_raised", 100, 50, 10, 5, 10, {100, 1, 60, 690, 100, 10.0f}},
      {"fast_typing_is_lowered", 100, 50, 10, 500, 200, {100, 1, 60, 0, 100, 0.5f}},
      // 7 words in 4.5 s: 93.33 wpm, speed-up 93.33 / 40 = 2.33 -> 2.3.
      {"fractions", 7, 3.5f, 1, 40, 40, {7, 1, 5, 9, 93, 2.3f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, and without the reset their dictations would add up in the
    // same day's row.
    ASSERT_TRUE(reset(db).has_value());
    ASSERT_TRUE(add_dictation(db, words(c.words), c.seconds, c.wait).has_value());
    StatsSummary s = summary(c.typing);
    EXPECT_EQ(s.typing_wpm, c.reported_typing);
    EXPECT_EQ(s.total, c.expected);
    // The only row is today's, so both periods must give the same figures.
    EXPECT_EQ(s.today, c.expected);
  }
}

TEST_F(StatsDb, EmptyTableGivesZeros) {
  // No rows is a normal state: the sums come out as 0 rather than as an error, and the typing
  // speed is still reported.
  StatsSummary s = summary(40);
  EXPECT_EQ(s, (StatsSummary{StatsTotals{}, StatsTotals{}, 40}));
  // Pins the exact JSON, including the field order of the records and a zero float written as 0.0.
  EXPECT_EQ(wire::write(s),
            "{\"total\":{\"words\":0,\"count\":0,\"dictation_seconds\":0,\"saved_seconds\":0,"
            "\"dictation_wpm\":0,\"speedup\":0.0},\"today\":{\"words\":0,\"count\":0,"
            "\"dictation_seconds\":0,\"saved_seconds\":0,\"dictation_wpm\":0,\"speedup\":0.0},"
            "\"typing_wpm\":40}");
}

// Two dictations share today's row: 1.5 + 2.0 = 3.5 s of speech and 0.5 + 1.0 = 1.5 s of waiting,
// 5 s together. The old day adds 100 + 20 s to the total only, which makes 125.
TEST_F(StatsDb, DictationsOfADayAddUpAndOtherDaysCountOnlyInTheTotal) {
  ASSERT_TRUE(add_dictation(db, "one two", 1.5f, 0.5f).has_value());
  ASSERT_TRUE(add_dictation(db, "three", 2.0f, 1.0f).has_value());
  {
    RawDb raw(dir / "vocarin.db");
    // The values follow the table's column order, day, words, seconds, wait, count; in StatsTotals
    // the count comes second instead.
    raw.exec("INSERT INTO stats_days VALUES ('2000-01-01', 10, 100.0, 20.0, 4)");
    EXPECT_EQ(raw.rows("SELECT words, seconds, wait, count FROM stats_days WHERE day = '" +
                       clock.clock().local_day() + "'"),
              (std::vector<std::vector<std::string>>{{"3", "3.5", "1.5", "2"}}));
  }
  StatsSummary s = summary(40);
  EXPECT_EQ(s.today.words, 3u);
  EXPECT_EQ(s.today.count, 2u);
  EXPECT_EQ(s.today.dictation_seconds, 5u);
  EXPECT_EQ(s.total.words, 13u);
  EXPECT_EQ(s.total.count, 6u);
  EXPECT_EQ(s.total.dictation_seconds, 125u);
}

// Such a text is a success, not an error, and its 5 s and 1 s are dropped along with it.
TEST_F(StatsDb, TextWithoutWordsChangesNothing) {
  ASSERT_TRUE(add_dictation(db, " \u3000\n", 5, 1).has_value());
  EXPECT_EQ(summary(40).total, StatsTotals{});
}

// The two calls swap the bad values, so both columns meet a NaN and a negative number. SQLite
// turns a bound NaN into NULL, which the NOT NULL columns would refuse. The words still count.
TEST_F(StatsDb, NotANumberAndNegativeTimesAreStoredAsZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(add_dictation(db, "a", nan, -2.0f).has_value());
  ASSERT_TRUE(add_dictation(db, "b", -1.0f, nan).has_value());
  RawDb raw(dir / "vocarin.db");
  EXPECT_EQ(raw.rows("SELECT words, seconds, wait, count FROM stats_days"),
            (std::vector<std::vector<std::string>>{{"2", "0.0", "0.0", "2"}}));
}

TEST_F(StatsDb, SumsBeyond32BitsSaturate) {
  {
    RawDb raw(dir / "vocarin.db");
    raw.exec("INSERT INTO stats_days VALUES ('2000-01-01', 4294967295, 5e9, 0.0, 4294967295)");
    raw.exec("INSERT INTO stats_days VALUES ('2000-01-02', 7, 1.0, 0.0, 3)");
  }
  // At 10 words per minute (8 at 80 %) 4.3e9 words take 3.2e10 s to type.
  StatsTotals t = summary(10).total;
  EXPECT_EQ(t.words, 4294967295u);
  EXPECT_EQ(t.count, 4294967295u);
  EXPECT_EQ(t.dictation_seconds, 4294967295u);
  EXPECT_EQ(t.saved_seconds, 4294967295u);
  // 4294967302 words in 5000000001 s are 51.54 wpm, rounded to 52. Had the seconds been cut to 32
  // bits before the division, the result would be 60.
  EXPECT_EQ(t.dictation_wpm, 52u);
}

// An old day beside today's row shows that the reset is not limited to today, and the history row
// shows that the other table of the shared file is untouched.
TEST_F(StatsDb, ResetZeroesBothPeriodsAndLeavesTheHistory) {
  ASSERT_TRUE(add_dictation(db, "one two three", 3, 1).has_value());
  {
    RawDb raw(dir / "vocarin.db");
    raw.exec("INSERT INTO stats_days VALUES ('2000-01-01', 10, 100.0, 20.0, 4)");
    raw.exec("INSERT INTO history(created_at, text) VALUES (1, 'kept')");
  }
  ASSERT_TRUE(reset(db).has_value());
  StatsSummary s = summary(40);
  EXPECT_EQ(s.total, StatsTotals{});
  EXPECT_EQ(s.today, StatsTotals{});
  RawDb raw(dir / "vocarin.db");
  EXPECT_EQ(raw.value("SELECT text FROM history"), "kept");
}

TEST_F(StatsDb, StatementFailureIsTheDatabaseMessage) {
  {
    RawDb raw(dir / "vocarin.db");
    raw.exec("DROP TABLE stats_days");
  }
  // The text needs at least one word, since a text without words is accepted without adding
  // anything.
  auto added = add_dictation(db, "word", 1, 1);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "no such table: stats_days");
  auto s = summarize(db, 40);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "no such table: stats_days");
}

}  // namespace
}  // namespace vocarin::stats

namespace vocarin::stats {
namespace {

// Registering StatsSummary alone must bring in StatsTotals too, because the summary's fields only
// refer to it by identity.
TEST(StatsTypes, SummaryCompletesItsTotals) {
  wire::TypeRegistry registry;
  wire::register_type<StatsSummary>(registry);
  const wire::TypeDescription* summary = registry.find("StatsSummary");
  const wire::TypeDescription* totals = registry.find("StatsTotals");
  ASSERT_NE(summary, nullptr);
  ASSERT_NE(totals, nullptr);
  ASSERT_EQ(summary->shape.fields.size(), 3u);
  EXPECT_EQ(summary->shape.fields[0].shape, wire::TypeShape::make_reference(wire::identity_of<StatsTotals>()));
  EXPECT_EQ(summary->shape.fields[2].shape, wire::TypeShape::make_primitive(wire::Primitive::u32));
  ASSERT_EQ(totals->shape.fields.size(), 6u);
  EXPECT_EQ(totals->shape.fields[5].name, "speedup");
  EXPECT_EQ(totals->shape.fields[5].shape, wire::TypeShape::make_primitive(wire::Primitive::f32));
  // The registered text has a leading space that the literal given to VOC_FIELD does not have.
  EXPECT_EQ(totals->shape.fields[5].doc, " Times faster than typing at the configured speed.");
}

}  // namespace
}  // namespace vocarin::stats
