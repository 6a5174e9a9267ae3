// The program's clock for instants that must count system sleep: boot time
// (CLOCK_BOOTTIME keeps running while the machine is suspended, unlike
// CLOCK_MONOTONIC behind std::chrono::steady_clock), plus the conversion
// to performance-counter positions in 100 ns units, and a test clock that
// can jump ahead.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>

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

}  // namespace platform::clock
