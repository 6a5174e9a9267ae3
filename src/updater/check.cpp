/*
 * Turns one run of the updater component into a published status. The "updater" configuration
 * entry and the build facts go into `Updater::build`, `check` asks the endpoints, and its result
 * becomes an error, available or up-to-date status. The pending update is set or cleared before
 * `set_update_status` announces the outcome, so code reacting to `available` already finds it in
 * `Updates`.
 */
#include "updater/check.hpp"

#include "diagnostics/diagnostics.hpp"
#include "lib/base/http_client.hpp"
#include "policy/build_facts.hpp"
#include "policy/policy_fetch.hpp"
#include "updater/errors.hpp"
#include "updater/gate.hpp"
#include "updater/updates.hpp"

namespace vocarin::updater {

UpdateStatus update_check(const desktop::AppHandle& app, const UpdaterLimits& limits) {
  const std::string version = app.config().version;
  auto updates = app.require_state<Updates>();
  UpdateStatus status;
  status.current_version = version;
  // Joins a failed build and a failed check into one `result`, so both reach the same error
  // branch.
  auto result = [&]() -> std::expected<std::optional<FoundUpdate>, std::string> {
    auto updater =
        Updater::build(app.config().facility("updater"), policy::this_build(version), http_client_factory(app), limits);
    if (!updater) return std::unexpected(updater.error());
    return updater->check();
  }();
  if (!result) {
    const std::string message = classify_update_error("Не удалось проверить обновления", result.error());
    diagnostics::record_diagnostic_error("обновление", message);
    status.state = UpdateState::error;
    status.error = message;
  } else if (*result) {
    status.state = UpdateState::available;
    status.version = (*result)->version;
    status.notes = (*result)->notes;
    // Version and notes are copied into the status first, because this moves the update out of
    // `result`.
    updates->set_pending_update(std::move(**result));
  } else {
    status.state = UpdateState::up_to_date;
    updates->clear_pending_update();
  }
  return set_update_status(app, status);
}

UpdateStatus check_policy_and_updates(const desktop::AppHandle& app) {
  (void)policy::policy_check(app);
  return update_check(app);
}

}  // namespace vocarin::updater
