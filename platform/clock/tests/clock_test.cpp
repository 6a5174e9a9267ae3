/*
 * Checks the clocks, the instant arithmetic and the sleepers. Real clocks are checked by
 * bracketing a reading between two others, and virtual time by exact offsets. The held-sleep tests
 * start threads and wait until these are blocked before moving time or releasing them.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock/clock.hpp"

namespace {

using namespace std::chrono_literals;
namespace clk = platform::clock;

// The reading must lie between two direct CLOCK_BOOTTIME readings, so a clock that leaves out
// suspended time fails on a machine that has been suspended.
TEST(Clock, BootClockIsBootTimeNotMonotonicTime) {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const std::int64_t before = std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  const clk::Instant t = clk::now();
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const std::int64_t after = std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  EXPECT_GE(t.nanos(), before);
  EXPECT_LE(t.nanos(), after);
}

TEST(Clock, PerfCounterIsHundredsOfNanoseconds) {
  // The division truncates: the last 99 ns are dropped, not rounded up.
  EXPECT_EQ(clk::perf_counter_100ns(clk::Instant::from_nanos(1'234'567'899)), 12'345'678u);
  EXPECT_EQ(clk::perf_counter_100ns(clk::Instant::from_nanos(-5)), 0u);
}

TEST(Clock, TestClockJumpsAhead) {
  clk::TestClock test;
  const clk::Instant a = test.now();
  test.advance(30s);
  const clk::Instant b = test.now();
  EXPECT_GE(b - a, 30s);
  // The real clock runs on between the two readings, so the difference can exceed 30 s; the bound
  // leaves 10 s for a slow machine.
  EXPECT_LT(b - a, 40s);
}

TEST(Clock, ArithmeticSaturates) {
  const auto t = clk::Instant::from_nanos(100);
  EXPECT_EQ(t.saturating_since(clk::Instant::from_nanos(200)), 0ns);
  EXPECT_EQ(t.saturating_since(clk::Instant::from_nanos(40)), 60ns);
  // Adding the largest duration to 100 would overflow, which gives an empty optional instead of a
  // wrapped value.
  EXPECT_FALSE(t.checked_add(clk::Duration::max()).has_value());
  EXPECT_EQ(t.checked_add(5ns)->nanos(), 105);
}

}  // namespace

namespace {

TEST(Sleeper, TestSleeperAdvancesTheClockAndReturns) {
  clk::TestClock clock;
  clk::TestSleeper sleeper(clock);
  sleeper.sleep_for(30s);
  sleeper.sleep_for(60s);
  EXPECT_EQ(clock.offset(), 90s);
  EXPECT_EQ(sleeper.requested(), (std::vector<clk::Duration>{30s, 60s}));
}

TEST(Sleeper, HeldSleepWaitsForTheTestToPassItsDeadline) {
  clk::TestClock clock;
  clk::TestSleeper sleeper(clock, /*held=*/true);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    sleeper.sleep_for(120s);
    woke = true;
  });
  // The deadline is taken from the offset when the sleep begins. Advancing before the thread
  // blocks would put it at 239 s instead of 120 s, and the later 1 s would not wake it.
  ASSERT_TRUE(sleeper.wait_for_sleepers(1));
  sleeper.advance(119s);
  std::this_thread::sleep_for(20ms);  // a wrong wake would show by now
  EXPECT_FALSE(woke);
  EXPECT_EQ(sleeper.sleeping(), 1);
  // This brings the offset to exactly 120 s, which ends the wait; no notification is sent, so the
  // sleeper finds it on its next short poll.
  clock.advance(1s);  // an advance on the clock itself also counts
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(sleeper.sleeping(), 0);
}

TEST(Sleeper, ReleaseAllWakesHeldSleepers) {
  clk::TestClock clock;
  clk::TestSleeper sleeper(clock, true);
  std::thread a([&] { sleeper.sleep_for(1h); });
  std::thread b([&] { sleeper.sleep_for(2h); });
  ASSERT_TRUE(sleeper.wait_for_sleepers(2));
  sleeper.release_all();
  a.join();
  b.join();
  // Releasing leaves virtual time alone: both threads return although their deadlines of 1 h and 2
  // h were not reached.
  EXPECT_EQ(clock.offset(), 0s);
}

TEST(Sleeper, RealSleeperSleepsAtLeastTheDuration) {
  const auto start = std::chrono::steady_clock::now();
  clk::real_sleeper().sleep_for(5ms);
  // A negative duration must return at once.
  clk::real_sleeper().sleep_for(-5ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

TEST(Clock, WallClockIsTheCalendarInWholeSeconds) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t read = platform::clock::system_wall_clock().unix_seconds();
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
  platform::clock::TestWallClock test(100);
  test.advance(-200);
  // Unlike the system clock, the test clock doesn't clamp at zero: 100 - 200 reads as -100.
  EXPECT_EQ(test.unix_seconds(), -100);
  test.set(5);
  EXPECT_EQ(test.unix_seconds(), 5);
}

}  // namespace

