// Auto-reset events with a wait on several of them, where the lowest
// signalled index wins and only that event's signal is consumed.
#pragma once

#include <atomic>
#include <memory>
#include <span>

namespace platform::audio {

inline constexpr int WAIT_FAILED = -1;

class Event {
 public:
  // A new unsignalled event, or nothing when the system refuses one.
  static std::shared_ptr<Event> create();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Signals the event; false when signalling failed.
  bool set();
  // Consumes a pending signal without waiting; true when there was one.
  bool try_consume();

  // Test hooks: make `set` fail, or make every wait that includes this
  // event fail.
  void fail_sets(bool on) { fail_sets_.store(on); }
  void fail_waits();

  int fd() const { return fd_; }
  bool waits_broken() const { return broken_.load(); }

 private:
  explicit Event(int fd) : fd_(fd) {}
  int fd_;
  std::atomic<bool> fail_sets_{false};
  std::atomic<bool> broken_{false};
};

// Waits without a time-out until one of the events is signalled; returns
// the lowest signalled index, or WAIT_FAILED.
int wait_for_multiple(std::span<Event* const> events);

}  // namespace platform::audio
