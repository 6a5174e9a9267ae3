#include "platform/clock/clock.hpp"

#include <time.h>

namespace platform::clock {

Instant BootClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return Instant::from_nanos(static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

const Clock& boot_clock() {
  static const BootClock clock;
  return clock;
}

Instant now() { return boot_clock().now(); }

std::uint64_t perf_counter_now_100ns() { return perf_counter_100ns(now()); }

Instant TestClock::now() const { return boot_clock().now() + offset(); }

}  // namespace platform::clock
