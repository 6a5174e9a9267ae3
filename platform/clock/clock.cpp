/*
 * Reads the kernel's boot-time and calendar clocks and carries out sleeps, either on real time or
 * on a test's virtual time. The free functions go through one process-wide boot clock, and the
 * test clock adds its offset to that same clock. A held test sleeper shares a mutex, a condition
 * variable and a generation counter between sleeping threads and the test that wakes them.
 */
#include "platform/clock/clock.hpp"

#include <time.h>

#include <thread>

namespace platform::clock {

Instant BootClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  // Widening before multiplying keeps the product in 64 bits even if time_t is narrower; 2 s and 5
  // ns become 2'000'000'005.
  return Instant::from_nanos(static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

const Clock& boot_clock() {
  static const BootClock clock;
  return clock;
}

Instant now() { return boot_clock().now(); }

std::uint64_t perf_counter_now_100ns() { return perf_counter_100ns(now()); }

Instant TestClock::now() const { return boot_clock().now() + offset(); }

std::int64_t SystemWallClock::unix_seconds() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<std::int64_t>(ts.tv_sec);
}

const WallClock& system_wall_clock() {
  static const SystemWallClock clock;
  return clock;
}

}  // namespace platform::clock

namespace platform::clock {

void RealSleeper::sleep_for(Duration d) {
  // Zero and negative durations return without sleeping.
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

Sleeper& real_sleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

void TestSleeper::sleep_for(Duration d) {
  std::unique_lock lock(mutex_);
  requested_.push_back(d);
  if (!held_) {
    lock.unlock();
    clock_.advance(d);
    return;
  }
  // The deadline is on the clock's offset, so real time passing in between
  // does not wake the sleeper; only the test's advance does.
  const Duration deadline = clock_.offset() + d;
  // Remembering the current generation means a release wakes only threads already asleep; a sleep
  // begun later blocks as usual.
  const std::uint64_t generation = release_generation_;
  ++sleeping_;
  changed_.notify_all();
  // A short real-time poll also sees advances made on the clock directly.
  while (clock_.offset() < deadline && generation == release_generation_) {
    changed_.wait_for(lock, std::chrono::milliseconds(2));
  }
  --sleeping_;
  changed_.notify_all();
}

void TestSleeper::advance(Duration d) {
  // The offset moves before the lock is taken, so a sleeper either sees it in its check or is
  // already waiting when the notification comes.
  clock_.advance(d);
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

std::vector<Duration> TestSleeper::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

int TestSleeper::sleeping() const {
  std::lock_guard lock(mutex_);
  return sleeping_;
}

bool TestSleeper::wait_for_sleepers(int n, Duration limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sleeping_ >= n; });
}

void TestSleeper::release_all() {
  std::lock_guard lock(mutex_);
  ++release_generation_;
  changed_.notify_all();
}

}  // namespace platform::clock
