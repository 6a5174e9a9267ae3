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
  virtual void check_for_updates(const desktop::AppHandle& app, std::function<void(UpdateStatus)> done) = 0;
  virtual void install_update(const desktop::AppHandle& app,
                              std::function<void(std::expected<void, std::string>)> done) = 0;
};

}  // namespace vocarin
