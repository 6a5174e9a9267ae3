/*
 * Runs tasks from two separate queues. Async workers wait on queue_ and last as long as the
 * Runtime, while blocking threads are detached, start when none is idle and the cap allows, and
 * end after idling too long. A blocking job posts its continuation through spawn(), so the
 * destructor must drain the blocking pool before it stops the async workers.
 */
#include "desktop/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace desktop {

void run_guarded(const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task failed: unknown error\n");
  }
}

// The mutex guards every other field. Each detached thread shares ownership, so the mutex and
// conditions outlast its final notify even if the Runtime is already gone.
struct Runtime::Blocking {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable ended;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {
// Set on an async thread whose own task ended the runtime (it held the last
// reference to what owns the runtime): that thread is detached instead of
// joined and leaves its loop without touching the runtime again.
thread_local bool runtime_ended_by_own_task = false;
}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : options_(options), blocking_(std::make_shared<Blocking>()) {
  std::size_t n = options_.async_threads;
  // hardware_concurrency() may return 0 when the count is unknown; two threads are still started
  // then.
  if (n == 0) n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  async_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    async_.emplace_back([this](std::stop_token stop) { async_loop(stop); });
  }
}

Runtime::~Runtime() {
  {
    std::unique_lock lock(blocking_->mutex);
    blocking_->stopping = true;
    blocking_->ready.notify_all();
    blocking_->ended.wait(lock, [&] { return blocking_->threads == 0; });
  }
  for (auto& t : async_) t.request_stop();
  ready_.notify_all();
  for (auto& t : async_) {
    // A thread cannot join itself, so it is detached and the flag tells async_loop() not to touch
    // the destroyed members.
    if (t.get_id() == std::this_thread::get_id()) {
      runtime_ended_by_own_task = true;
      t.detach();
    }
  }
  async_.clear();  // joins the others; queued async work is finished first
}

void Runtime::async_loop(std::stop_token stop) {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (queue_.empty()) return;  // stop requested and nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded(task);
    task = nullptr;  // may release the last owner of this runtime
    if (runtime_ended_by_own_task) {
      runtime_ended_by_own_task = false;
      return;
    }
  }
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard lock(blocking_->mutex);
  return blocking_->threads;
}

void Runtime::spawn_blocking(std::function<void()> work, std::function<void()> done) {
  auto job = [this, work = std::move(work), done = std::move(done)]() mutable {
    run_guarded(work);
    if (done) spawn(std::move(done));
  };
  auto b = blocking_;
  std::unique_lock lock(b->mutex);
  b->queue.push_back(std::move(job));
  // With the default cap of 64, a job that finds 64 busy threads stays queued until one finishes.
  if (b->idle > 0 || b->threads >= options_.blocking_cap) {
    b->ready.notify_one();
    return;
  }
  // Counted under the lock before the thread exists, so the cap and the destructor's wait already
  // include it.
  ++b->threads;
  const auto idle_limit = options_.blocking_idle;
  std::thread([b, idle_limit] {
    std::unique_lock lock(b->mutex);
    while (true) {
      if (b->queue.empty()) {
        // Checked only when the queue is empty, so jobs queued before the stop still run.
        if (b->stopping) break;
        ++b->idle;
        const bool woke = b->ready.wait_for(lock, idle_limit, [&] { return !b->queue.empty() || b->stopping; });
        --b->idle;
        if (!woke) break;  // idle too long
        continue;
      }
      auto job = std::move(b->queue.front());
      b->queue.pop_front();
      // The job runs unlocked so that other threads can take work and the job itself may call
      // spawn_blocking().
      lock.unlock();
      run_guarded(job);
      lock.lock();
    }
    --b->threads;
    b->ended.notify_all();
  }).detach();
}

}  // namespace desktop
