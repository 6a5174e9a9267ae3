/*
 * Keeps recordings and installs from overlapping and publishes update statuses.
 * `recording_start_gate` and `begin_install` take the same install lock, and each looks at the
 * other's mark before its own stands: the installing flag or the service's busy state.
 */
#include "updater/gate.hpp"

#include <mutex>

#include "lib/base/events/typed_events.hpp"
#include "shell/tray.hpp"
#include "updater/updates.hpp"

namespace vocarin::updater {

bool recording_start_gate(const desktop::AppHandle& app, TranscriptionService& service) {
  auto updates = app.find_state<Updates>();
  if (!updates) {
    service.begin_engine_use();
    return true;
  }
  // Held over both the test and `begin_engine_use`; released between them, an install could start
  // in the gap.
  std::lock_guard lock(updates->install_lock());
  if (updates->install_running()) return false;
  service.begin_engine_use();
  return true;
}

std::expected<void, std::string> begin_install(const desktop::AppHandle& app) {
  auto updates = app.require_state<Updates>();
  auto service = app.find_state<TranscriptionService>();
  std::lock_guard lock(updates->install_lock());
  // A true result means the flag was already set by another install, so it is not cleared here.
  if (updates->mark_installing()) return std::unexpected(std::string(kInstallRunning));
  if (service && service->busy()) {
    updates->clear_installing();
    return std::unexpected(std::string(kRecordingRunning));
  }
  return {};
}

void end_install(const desktop::AppHandle& app) {
  if (auto updates = app.find_state<Updates>()) updates->clear_installing();
}

UpdateStatus set_update_status(const desktop::AppHandle& app, const UpdateStatus& status) {
  // Stored before the event and the tray refresh, so a reader such as `available_update_version`
  // sees the new status by then.
  app.require_state<Updates>()->store_status(status);
  (void)events::emit(status, app);
  shell::refresh_tray_menu(app);
  return status;
}

std::optional<std::string> available_update_version(const desktop::AppHandle& app) {
  auto updates = app.find_state<Updates>();
  if (!updates) return std::nullopt;
  UpdateStatus status = updates->status();
  if (status.state == UpdateState::available && status.version) return status.version;
  return std::nullopt;
}

}  // namespace vocarin::updater
