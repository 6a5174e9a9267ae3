/*
 * Passes a single cancel signal to threads that wait and to registered callbacks. The flag, the
 * callbacks and the condition variable live in one shared state under one mutex. `cancel` sets the
 * flag once and wakes both groups; nothing here clears it again.
 */
#include "models/manager/cancel_token.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vocarin::models {

namespace {
// The clock passed in may jump without notifying the condition variable, so a wait looks at it
// again at least this often.
constexpr auto kClockRecheck = std::chrono::milliseconds(100);
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() {
  std::vector<std::pair<std::size_t, std::function<void()>>> wakes;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // The callbacks are taken out under the lock but run after it is released, so one that calls
    // `remove_wake` does not deadlock.
    wakes.swap(state_->wakes);
  }
  state_->changed.notify_all();
  for (auto& [id, wake] : wakes) {
    if (wake) wake();
  }
}

bool CancelToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancelToken::Wait CancelToken::wait_until(const platform::clock::Clock& clock,
                                          platform::clock::Instant deadline) const {
  std::unique_lock lock(state_->mutex);
  for (;;) {
    // The flag is tested before the deadline, so a cancel wins when both hold.
    if (state_->cancelled) return Wait::cancelled;
    const auto now = clock.now();
    if (now >= deadline) return Wait::timed_out;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    // With 250 ms left on a steady clock the waits are about 100, 100 and 50 ms.
    state_->changed.wait_for(lock, std::min<std::chrono::nanoseconds>(left, kClockRecheck));
  }
}

std::size_t CancelToken::add_wake(std::function<void()> wake) {
  std::size_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    // Testing the flag and adding the callback under one lock leaves no gap in which a cancel
    // could miss it. After a cancel the callback runs at once, on the calling thread.
    if (!state_->cancelled) {
      state_->wakes.emplace_back(id, std::move(wake));
      return id;
    }
  }
  if (wake) wake();
  return id;
}

// An id that is no longer listed, as after a cancel, is ignored.
void CancelToken::remove_wake(std::size_t id) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->wakes, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace vocarin::models
