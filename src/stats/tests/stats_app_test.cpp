// The statistics bodies inside a running application: the typing speed of
// the settings, a missing database and failures on standard error.
#include <gtest/gtest.h>

#include "stats/stats.hpp"
#include "store/tests/app_kit.hpp"

namespace vocarin::stats {
namespace {

using store::testing::RawDb;

class StatsApp : public store::testing::AppWithDb {};

TEST_F(StatsApp, RecordThenSummariseWithTheSettingsTypingSpeed) {
  start();
  settings::Settings s = store->current();
  s.typing_wpm = 60;
  ASSERT_TRUE(store->save(s).has_value());

  record_stats(app(), "one two three four five six", 3, 3);
  auto summary = get_stats(app());
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->typing_wpm, 60u);
  // 6 words in 6 s: 60 wpm, exactly the typing speed; typing them at 48
  // wpm takes 7.5 s, 1.5 s more than dictating.
  const StatsTotals expected{6, 1, 6, 2, 60, 1.0f};
  EXPECT_EQ(summary->total, expected);
  EXPECT_EQ(summary->today, expected);

  ASSERT_TRUE(reset_stats(app()).has_value());
  summary = get_stats(app());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->total, StatsTotals{});
}

TEST_F(StatsApp, FailedStatementPrintsOneLine) {
  start();
  RawDb(dir / "vocarin.db").exec("DROP TABLE stats_days");
  ::testing::internal::CaptureStderr();
  record_stats(app(), "word", 1, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "stats: no such table: stats_days\n");
  EXPECT_EQ(get_stats(app()).error(), "no such table: stats_days");
  EXPECT_EQ(reset_stats(app()).error(), "no such table: stats_days");
}

TEST_F(StatsApp, WithoutDatabase) {
  start({.database = false});
  ::testing::internal::CaptureStderr();
  record_stats(app(), "word", 1, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(get_stats(app()).error(), "Статистика недоступна");
  EXPECT_EQ(reset_stats(app()).error(), "Статистика недоступна");
}

}  // namespace
}  // namespace vocarin::stats
