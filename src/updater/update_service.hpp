// The update service of the running program: the background task, the
// "--update-now" start, the tray's update item and the bodies of the
// update commands, each blocking flow on the runtime's blocking pool.
#pragma once

#include "updater/update_service_iface.hpp"

namespace vocarin::updater {

class UpdateServiceImpl final : public UpdateService {
 public:
  void start_update_tasks(const desktop::AppHandle& app) override;
  void start_update_now_task(const desktop::AppHandle& app) override;
  void tray_update_task(const desktop::AppHandle& app) override;
  std::optional<std::string> available_update_version(const desktop::AppHandle& app) const override;
  UpdateStatus get_update_status_impl(const desktop::AppHandle& app) const override;
  void check_for_updates_impl(const desktop::AppHandle& app, std::function<void(UpdateStatus)> done) override;
  void install_update_impl(const desktop::AppHandle& app,
                           std::function<void(std::expected<void, std::string>)> done) override;
};

}  // namespace vocarin::updater
