// The update tasks and commands as the application core starts them.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "updater/update_status.hpp"

namespace vocarin {

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // Spawn on the runtime and return at once.
  virtual void start_update_tasks(const desktop::AppHandle& app) = 0;
  virtual void start_update_now_task(const desktop::AppHandle& app) = 0;
  virtual void tray_update_task(const desktop::AppHandle& app) = 0;
  // The version of an available update, if any.
  virtual std::optional<std::string> available_update_version(const desktop::AppHandle& app) const = 0;
  // Bodies of the update commands.
  virtual UpdateStatus get_update_status_impl(const desktop::AppHandle& app) const = 0;
  // A failed check is reported inside the status, never as an error.
  virtual void check_for_updates_impl(const desktop::AppHandle& app, std::function<void(UpdateStatus)> done) = 0;
  virtual void install_update_impl(const desktop::AppHandle& app,
                                   std::function<void(std::expected<void, std::string>)> done) = 0;
};

}  // namespace vocarin
