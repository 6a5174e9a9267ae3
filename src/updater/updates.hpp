// The updater's shared state: the last update status, the update found by
// the last check that found one, and the install flag with the lock that
// both sides of the recording/install gate take. Created by start-up and
// shared as managed state. The three locks are independent and never held
// together, nor across a request, an emit or a wait.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "updater/component/found_update.hpp"
#include "updater/update_status.hpp"

namespace vocarin {

class Updates {
 public:
  // State "unknown", the running version, nothing else known.
  explicit Updates(std::string current_version);

  UpdateStatus status() const;
  void store_status(UpdateStatus status);

  std::optional<updater::FoundUpdate> pending_update() const;
  void set_pending_update(updater::FoundUpdate update);
  void clear_pending_update();

  // Guards no data: the gate's test and mark happen under it.
  std::mutex& install_lock() { return install_lock_; }
  // Sets the flag and returns its old value (under `install_lock`).
  bool mark_installing() { return installing_.exchange(true); }
  // A failed install gives the flag back.
  void clear_installing() { installing_.store(false); }
  bool install_running() const { return installing_.load(); }

 private:
  mutable std::mutex status_mutex_;
  UpdateStatus status_;
  mutable std::mutex pending_mutex_;
  std::optional<updater::FoundUpdate> pending_;
  std::mutex install_lock_;
  std::atomic<bool> installing_{false};
};

}  // namespace vocarin
