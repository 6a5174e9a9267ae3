// The updater's shared state: the current update status and whether an
// install runs. Created by start-up and shared as managed state.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "updater/update_status.hpp"

namespace vocarin {

class Updates {
 public:
  // State "unknown", the running version, nothing else known.
  explicit Updates(std::string current_version);

  UpdateStatus status() const;
  void store_status(UpdateStatus status);

  // Claims the install; false when one already runs.
  bool begin_install();
  void end_install();
  bool install_running() const { return installing_.load(); }

 private:
  mutable std::mutex mutex_;
  UpdateStatus status_;
  std::atomic<bool> installing_{false};
};

}  // namespace vocarin
