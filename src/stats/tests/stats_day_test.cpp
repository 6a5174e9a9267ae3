// Dictations on both sides of local midnight land in two days, and "today"
// follows the local date at the moment of the query. Runs once per time
// zone (TZ is set for the whole process by its ctest entry).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "stats/stats.hpp"
#include "store/tests/db_kit.hpp"

namespace vocarin::stats {
namespace {

using store::testing::FixedClock;
using store::testing::RawDb;
using store::testing::TempDir;

struct Midnight {
  std::int64_t before_ms;  // 23:59 local
  std::int64_t after_ms;   // 00:01 local, the next day
  std::string day_before, day_after;
};

std::vector<Midnight> midnights_of_zone() {
  const char* tz = std::getenv("TZ");
  const std::string zone = tz ? tz : "";
  if (zone == "Europe/Moscow") return {{1709845140000, 1709845260000, "2024-03-07", "2024-03-08"}};
  if (zone == "America/New_York")
    return {
        {1720151940000, 1720152060000, "2024-07-04", "2024-07-05"},  // daylight saving time
        {1704949140000, 1704949260000, "2024-01-10", "2024-01-11"},  // standard time
    };
  return {};
}

TEST(LocalDay, MidnightSplitsTheRows) {
  auto midnights = midnights_of_zone();
  ASSERT_FALSE(midnights.empty()) << "run with TZ=Europe/Moscow or TZ=America/New_York";
  for (const auto& m : midnights) {
    SCOPED_TRACE(m.day_before);
    TempDir dir;
    FixedClock clock(m.before_ms);
    store::HistoryDb db = store::testing::open_test_db(dir, clock);
    EXPECT_EQ(clock.clock().local_day(), m.day_before);
    ASSERT_TRUE(add_dictation(db, "late words here", 1, 0).has_value());
    clock.set(m.after_ms);
    ASSERT_TRUE(add_dictation(db, "early", 1, 0).has_value());

    RawDb raw(dir / "vocarin.db");
    EXPECT_EQ(raw.rows("SELECT day, words, count FROM stats_days ORDER BY day"),
              (std::vector<std::vector<std::string>>{{m.day_before, "3", "1"}, {m.day_after, "1", "1"}}));
    auto s = summarize(db, 40);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->today.words, 1u);
    EXPECT_EQ(s->total.words, 4u);
  }
}

}  // namespace
}  // namespace vocarin::stats
