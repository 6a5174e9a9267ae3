// The update check: the release manifest through the updater component,
// the pending update kept in `Updates`, the outcome published as the
// update status; and the shared check that runs the policy check first.
#pragma once

#include "desktop/app.hpp"
#include "updater/component/updater.hpp"
#include "updater/update_status.hpp"

namespace vocarin::updater {

// Blocking. Never fails: a failure is the status `error` with the
// classified sentence, also kept for the diagnostics report; it leaves an
// earlier pending update in place.
UpdateStatus update_check(const desktop::AppHandle& app, const UpdaterLimits& limits = {});

// The policy check (its outcome not looked at), then the update check.
UpdateStatus check_policy_and_updates(const desktop::AppHandle& app);

}  // namespace vocarin::updater
