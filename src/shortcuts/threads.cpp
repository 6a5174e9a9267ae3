/*
 * Runs functions on detached threads that let no exception escape, and counts a service's threads
 * so that a caller can wait for their end. The count goes up before a thread starts and comes down
 * as the last thing its function does, both under one mutex. Halting sets a flag the threads must
 * look at themselves, then waits for the count to reach zero.
 */
#include "shortcuts/threads.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/fatal.hpp"

namespace vocarin::shortcuts {

// Only the pointer `what` is kept, so the text must outlive the thread, as a literal does.
void spawn_detached(const char* what, std::function<void()> fn) {
  try {
    std::thread([what, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", what, e.what());
      } catch (...) {
        std::fprintf(stderr, "%s: unknown failure\n", what);
      }
    }).detach();
  } catch (const std::system_error&) {
    desktop::fatal("failed to spawn thread");
  }
}

void ServiceThreads::spawn(const char* what, std::function<void()> fn) {
  {
    // Counted before the thread exists, so a halt right after this call cannot miss it.
    std::lock_guard lock(mutex_);
    ++running_;
  }
  spawn_detached(what, [self = shared_from_this(), fn = std::move(fn)]() mutable {
    struct Count {
      ServiceThreads& threads;
      ~Count() {
        std::lock_guard lock(threads.mutex_);
        --threads.running_;
        threads.ended_.notify_all();
      }
    } count{*self};
    // The body and what it holds (the shortcut record among them) go before
    // the count does: a halt that sees no thread running may let the
    // objects they refer to go.
    std::function<void()> body = std::move(fn);
    body();
  });
}

bool ServiceThreads::halt(const std::function<void()>& wake, std::chrono::milliseconds limit) {
  halted_.store(true);
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  while (running_ > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    if (wake) {
      // Unlocked around wake, so that ending threads can lower the count meanwhile.
      lock.unlock();
      wake();
      lock.lock();
    }
    ended_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

int ServiceThreads::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace vocarin::shortcuts
