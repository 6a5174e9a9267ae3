#include "updater/updates.hpp"

namespace vocarin {

Updates::Updates(std::string current_version) {
  status_.state = UpdateState::unknown;
  status_.current_version = std::move(current_version);
}

UpdateStatus Updates::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void Updates::store_status(UpdateStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

bool Updates::begin_install() {
  bool expected = false;
  return installing_.compare_exchange_strong(expected, true);
}

void Updates::end_install() { installing_.store(false); }

}  // namespace vocarin
