// The program's clock for instants that must count system sleep: boot time
// (CLOCK_BOOTTIME keeps running while the machine is suspended, unlike
// CLOCK_MONOTONIC behind std::chrono::steady_clock), plus the conversion
// to performance-counter positions in 100 ns units, and a test clock that
// can jump ahead.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::clock {

using Duration = std::chrono::nanoseconds;

// A point on the boot-time axis, in nanoseconds since boot.
class Instant {
 public:
  constexpr Instant() = default;
  static constexpr Instant from_nanos(std::int64_t ns) { return Instant(ns); }
  constexpr std::int64_t nanos() const { return ns_; }

  // The later instant minus the earlier one; zero when `earlier` is later.
  constexpr Duration saturating_since(Instant earlier) const {
    return ns_ > earlier.ns_ ? Duration(ns_ - earlier.ns_) : Duration(0);
  }
  // Nothing when the sum cannot be represented (a deadline that far away
  // means no limit).
  constexpr std::optional<Instant> checked_add(Duration d) const {
    const std::int64_t add = d.count();
    if (add > 0 && ns_ > std::numeric_limits<std::int64_t>::max() - add) return std::nullopt;
    if (add < 0 && ns_ < std::numeric_limits<std::int64_t>::min() - add) return std::nullopt;
    return Instant(ns_ + add);
  }
  constexpr Instant operator+(Duration d) const { return Instant(ns_ + d.count()); }
  constexpr Duration operator-(Instant other) const { return Duration(ns_ - other.ns_); }
  constexpr auto operator<=>(const Instant&) const = default;

 private:
  constexpr explicit Instant(std::int64_t ns) : ns_(ns) {}
  std::int64_t ns_ = 0;
};

// Where instants come from; injectable so tests can simulate time passing.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// CLOCK_BOOTTIME.
class BootClock final : public Clock {
 public:
  Instant now() const override;
};

// The process-wide boot-time clock.
const Clock& boot_clock();

// Boot time now.
Instant now();

// Performance-counter position (100 ns units) of an instant.
constexpr std::uint64_t perf_counter_100ns(Instant t) {
  return t.nanos() < 0 ? 0 : static_cast<std::uint64_t>(t.nanos() / 100);
}
std::uint64_t perf_counter_now_100ns();

// Real boot time plus an offset the test advances, so a test can let 30 s
// pass at once.
class TestClock final : public Clock {
 public:
  Instant now() const override;
  void advance(Duration d) { offset_.fetch_add(d.count(), std::memory_order_relaxed); }
  Duration offset() const { return Duration(offset_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

// Where waits go; injectable so that code waiting seconds or minutes can be
// tested on virtual time.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(Duration d) = 0;
};

// Sleeps on the real clock.
class RealSleeper final : public Sleeper {
 public:
  void sleep_for(Duration d) override;
};

// The process-wide real sleeper.
Sleeper& real_sleeper();

// Virtual-time sleeps over a TestClock. In the default mode a sleep advances
// the clock by its duration and returns at once. In held mode a sleep blocks
// until the clock has passed its deadline, so a test decides when a waiting
// thread wakes: it advances the clock (through `advance`, which also wakes
// the sleepers, or on the clock itself) and the sleeper returns.
class TestSleeper final : public Sleeper {
 public:
  explicit TestSleeper(TestClock& clock, bool held = false) : clock_(clock), held_(held) {}
  void sleep_for(Duration d) override;

  // Advances the clock and wakes the held sleepers whose deadline passed.
  void advance(Duration d);
  // Every duration asked for so far, in order.
  std::vector<Duration> requested() const;
  // Threads blocked in a held sleep right now.
  int sleeping() const;
  // Waits (real time, at most `limit`) until at least `n` threads are
  // blocked in a held sleep; false when the limit passed first.
  bool wait_for_sleepers(int n, Duration limit = std::chrono::seconds(10)) const;
  // Wakes every held sleeper at once, whatever its deadline (for teardown).
  void release_all();

 private:
  TestClock& clock_;
  const bool held_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Duration> requested_;
  int sleeping_ = 0;
  std::uint64_t release_generation_ = 0;
};

// The system's calendar clock in whole Unix seconds, the clock a user can
// set back; injectable so that tests reach days and deadlines at once.
class WallClock {
 public:
  virtual ~WallClock() = default;
  // Whole seconds since 1970-01-01T00:00:00Z, truncated; 0 before 1970.
  virtual std::int64_t unix_seconds() const = 0;
};

// CLOCK_REALTIME.
class SystemWallClock final : public WallClock {
 public:
  std::int64_t unix_seconds() const override;
};

// The process-wide system calendar clock.
const WallClock& system_wall_clock();

// A calendar clock that reads what the test sets.
class TestWallClock final : public WallClock {
 public:
  explicit TestWallClock(std::int64_t seconds = 0) : seconds_(seconds) {}
  std::int64_t unix_seconds() const override { return seconds_.load(std::memory_order_relaxed); }
  void set(std::int64_t seconds) { seconds_.store(seconds, std::memory_order_relaxed); }
  void advance(std::int64_t seconds) { seconds_.fetch_add(seconds, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> seconds_;
};

// A boot-time clock that moves only when the test says, for rules that count
// fractions of a second.
class ManualClock final : public Clock {
 public:
  Instant now() const override { return Instant::from_nanos(ns_.load(std::memory_order_relaxed)); }
  void advance(Duration d) { ns_.fetch_add(d.count(), std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

}  // namespace platform::clock
