// The cancellation token of one model download: a shared flag that the
// download task watches and waits on, and that `cancel_download` sets.
// Copies share one flag.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock/clock.hpp"

namespace vocarin::models {

class CancelToken {
 public:
  CancelToken();

  // Sets the flag, ends every wait and runs the wake callbacks (each once,
  // on this thread). Later calls do nothing.
  void cancel();
  bool is_cancelled() const;

  enum class Wait { cancelled, timed_out };
  // Waits until the token is cancelled or `clock` reaches `deadline`. A
  // cancel ends the wait at once; the clock is read again at least every
  // 100 ms, so a clock that jumps ahead ends it too.
  Wait wait_until(const platform::clock::Clock& clock, platform::clock::Instant deadline) const;

  // Runs `wake` when the token is cancelled, or at once (on this thread)
  // when it already is. The callback must not block, nor take a lock that
  // a caller of `cancel` may hold (the model manager cancels under its
  // tokens lock). Returns an id for `remove_wake`.
  std::size_t add_wake(std::function<void()> wake);
  // Forgets a callback that has not run yet.
  void remove_wake(std::size_t id);

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool cancelled = false;
    std::size_t next_id = 0;
    std::vector<std::pair<std::size_t, std::function<void()>>> wakes;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vocarin::models
