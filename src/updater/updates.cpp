/*
 * Keeps the last update status and the pending update behind one mutex each, and hands out copies
 * that stay valid when another thread stores a new value.
 */
#include "updater/updates.hpp"

namespace vocarin {

Updates::Updates(std::string current_version) {
  status_.state = UpdateState::unknown;
  status_.current_version = std::move(current_version);
}

UpdateStatus Updates::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// Replaces the whole status, current_version included, so the caller must fill that in again.
void Updates::store_status(UpdateStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

std::optional<updater::FoundUpdate> Updates::pending_update() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

void Updates::set_pending_update(updater::FoundUpdate update) {
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(update);
}

void Updates::clear_pending_update() {
  std::lock_guard lock(pending_mutex_);
  pending_.reset();
}

}  // namespace vocarin
