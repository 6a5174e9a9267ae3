// The application's thread pools: an async pool of max(2, cores) threads
// for commands and tasks that only wait briefly, and a blocking pool whose
// threads are created on demand (up to a cap) for work that may block for a
// long time. Blocking work hands its continuation back to the async pool,
// so no async worker ever waits on blocking work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace desktop {

class Runtime {
 public:
  struct Options {
    std::size_t async_threads = 0;  // 0: max(2, hardware threads)
    std::size_t blocking_cap = 64;
    std::chrono::milliseconds blocking_idle{10000};  // idle blocking threads end after this
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // waits for queued and running work
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs the task on the async pool (FIFO).
  void spawn(std::function<void()> task);

  // Runs work on the blocking pool, then done (if any) on the async pool.
  void spawn_blocking(std::function<void()> work, std::function<void()> done = {});

  template <class R>
  void spawn_blocking(std::function<R()> work, std::function<void(R)> done) {
    auto result = std::make_shared<R>();
    spawn_blocking([work = std::move(work), result] { *result = work(); },
                   [done = std::move(done), result]() mutable { done(std::move(*result)); });
  }

  std::size_t async_threads() const { return async_.size(); }
  // Blocking threads alive right now.
  std::size_t blocking_threads() const;

 private:
  struct Blocking;
  void async_loop(std::stop_token stop);

  Options options_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> async_;
  std::shared_ptr<Blocking> blocking_;
};

// Runs a task, printing instead of propagating what it throws.
void run_guarded(const std::function<void()>& task) noexcept;

}  // namespace desktop
