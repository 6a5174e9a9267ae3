// The detached threads of the shortcut service: the event thread, the
// watchdog and the key-capture threads. In the program they run for the
// process's life; they are counted, and can be told to end, so that a test
// can take a service down before the objects its threads use go away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vocarin::shortcuts {

// Starts fn on a new detached thread; a thread that cannot be started stops
// the program ("failed to spawn thread"). Nothing fn throws leaves it.
void spawn_detached(const char* what, std::function<void()> fn);

// Always owned by a shared_ptr: each thread keeps its counter alive.
class ServiceThreads : public std::enable_shared_from_this<ServiceThreads> {
 public:
  // Starts fn on a detached thread counted until fn has returned and what
  // it holds has been released.
  void spawn(const char* what, std::function<void()> fn);
  // Whether the threads were told to end; every loop checks it each pass.
  bool halted() const { return halted_.load(); }
  // Tells the threads to end and waits (at most `limit`) until none runs;
  // `wake`, when given, is called every 10 ms meanwhile, so that a thread
  // held in a test sleeper wakes to see the flag. False when threads were
  // still running at the limit.
  bool halt(const std::function<void()>& wake, std::chrono::milliseconds limit);
  int running() const;

 private:
  std::atomic<bool> halted_{false};
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;
};

}  // namespace vocarin::shortcuts
