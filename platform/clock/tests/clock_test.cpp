#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

#include "platform/clock/clock.hpp"

namespace {

using namespace std::chrono_literals;
namespace clk = platform::clock;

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
  EXPECT_EQ(clk::perf_counter_100ns(clk::Instant::from_nanos(1'234'567'899)), 12'345'678u);
  EXPECT_EQ(clk::perf_counter_100ns(clk::Instant::from_nanos(-5)), 0u);
}

TEST(Clock, TestClockJumpsAhead) {
  clk::TestClock test;
  const clk::Instant a = test.now();
  test.advance(30s);
  const clk::Instant b = test.now();
  EXPECT_GE(b - a, 30s);
  EXPECT_LT(b - a, 40s);
}

TEST(Clock, ArithmeticSaturates) {
  const auto t = clk::Instant::from_nanos(100);
  EXPECT_EQ(t.saturating_since(clk::Instant::from_nanos(200)), 0ns);
  EXPECT_EQ(t.saturating_since(clk::Instant::from_nanos(40)), 60ns);
  EXPECT_FALSE(t.checked_add(clk::Duration::max()).has_value());
  EXPECT_EQ(t.checked_add(5ns)->nanos(), 105);
}

}  // namespace
