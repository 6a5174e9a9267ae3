/*
 * Connects the application's update service interface to the free functions that do the work.
 * Checks, installs and the tray task run off the calling thread, while the status and the known
 * version are read directly. Results of checks and installs come back through the done callback.
 */
#include "updater/update_service.hpp"

#include "lib/base/run_blocking.hpp"
#include "updater/background.hpp"
#include "updater/check.hpp"
#include "updater/errors.hpp"
#include "updater/gate.hpp"
#include "updater/install.hpp"
#include "updater/updates.hpp"

namespace vocarin::updater {

// The updater:: prefix is needed: the method hides the free function of the same name, and a plain
// call would look up the method itself.
void UpdateServiceImpl::start_update_tasks(const desktop::AppHandle& app) { updater::start_update_tasks(app); }

void UpdateServiceImpl::start_update_now_task(const desktop::AppHandle& app) {
  updater::start_update_now_task(app);
}

void UpdateServiceImpl::tray_update_task(const desktop::AppHandle& app) {
  // The handle is captured by copy because the task can run after this call and its reference are
  // gone.
  app.runtime().spawn_blocking([app] { updater::tray_update_task(app); });
}

std::optional<std::string> UpdateServiceImpl::available_update_version(const desktop::AppHandle& app) const {
  return updater::available_update_version(app);
}

UpdateStatus UpdateServiceImpl::get_update_status_impl(const desktop::AppHandle& app) const {
  return app.require_state<Updates>()->status();
}

void UpdateServiceImpl::check_for_updates_impl(const desktop::AppHandle& app,
                                               std::function<void(UpdateStatus)> done) {
  run_blocking<UpdateStatus>(
      app, [app]() -> std::expected<UpdateStatus, std::string> { return check_policy_and_updates(app); },
      [app, done = std::move(done)](std::expected<UpdateStatus, std::string> status) {
        if (status) return done(std::move(*status));
        // The check itself never throws its failures; anything else still
        // answers as a failed check.
        UpdateStatus failed;
        failed.state = UpdateState::error;
        failed.current_version = app.config().version;
        failed.error = classify_update_error("Не удалось проверить обновления", status.error());
        done(std::move(failed));
      });
}

void UpdateServiceImpl::install_update_impl(const desktop::AppHandle& app,
                                            std::function<void(std::expected<void, std::string>)> done) {
  // A failure reaches done with its text unchanged.
  run_blocking<void>(app, [app] { return update_download_install(app); }, std::move(done));
}

}  // namespace vocarin::updater
