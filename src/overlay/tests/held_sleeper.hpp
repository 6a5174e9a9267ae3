// Timer sleeps on virtual time for the overlay's tests, a bounded wait for
// what another thread does, and the end of a service under test.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "overlay/overlay_service.hpp"
#include "platform/clock/clock.hpp"

namespace vocarin::overlay::testing {

using namespace std::chrono_literals;

// Held sleeps on a TestClock that know their deadlines. A thread whose
// deadline has passed but which has not yet run on is not "waiting", so a
// test can tell when every timer thread has done what its wake-up asked
// for: each one then either waits on a deadline still ahead or has ended.
// After `stop` every sleep returns at once, also one begun later.
class HeldSleeper final : public platform::clock::Sleeper {
 public:
  void sleep_for(platform::clock::Duration d) override {
    std::unique_lock lock(mutex_);
    const auto deadline = clock_.offset() + d;
    deadlines_.insert(deadline);
    changed_.wait(lock, [&] { return stopped_ || clock_.offset() >= deadline; });
    deadlines_.erase(deadlines_.find(deadline));
  }
  void advance(platform::clock::Duration d) {
    std::lock_guard lock(mutex_);
    clock_.advance(d);
    changed_.notify_all();
  }
  // Threads blocked on a deadline not yet reached.
  int waiting() const {
    std::lock_guard lock(mutex_);
    const auto now = clock_.offset();
    return static_cast<int>(std::ranges::count_if(deadlines_, [&](auto t) { return t > now; }));
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  platform::clock::TestClock clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::multiset<platform::clock::Duration> deadlines_;
  bool stopped_ = false;
};

// Waits (real time, bounded) for something another thread does.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Ends a service's timers and feeder (every held sleep returns) and drops
// the service once no helper thread holds it any more. False when that did
// not happen in time.
inline bool end_service(std::shared_ptr<OverlayService>& service, HeldSleeper& sleeper) {
  if (!service) return true;
  service->stop();
  sleeper.stop();
  const bool ended = service->wait_helpers_done();
  // A helper thread may still hold the service for a moment after it ends.
  std::weak_ptr<OverlayService> gone = service;
  service.reset();
  return eventually([&] { return gone.expired(); }) && ended;
}

}  // namespace vocarin::overlay::testing
