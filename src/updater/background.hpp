// The background update task: a first pass 20 s after start, then the
// policy check daily (hourly after a failure) with the update check in the
// same passes when the user allows it or the policy requires an update,
// and the policy status re-emitted at least every 10 minutes and just
// after it turns. It runs on a thread of its own, since it sleeps for
// hours; clock, sleeps and the two checks are seams so tests run it on
// virtual time.
#pragma once

#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "desktop/app.hpp"
#include "platform/clock/clock.hpp"

namespace vocarin::updater {

struct BackgroundDeps {
  const platform::clock::Clock* clock = &platform::clock::boot_clock();
  platform::clock::Sleeper* sleeper = &platform::clock::real_sleeper();
  std::function<std::expected<void, std::string>(const desktop::AppHandle&)> policy_check;
  std::function<void(const desktop::AppHandle&)> update_check;
};

// The real clock, sleeper and checks.
BackgroundDeps real_background_deps();

// Runs until the application is gone or `stop` is requested (checked after
// every sleep). Holds the application only during a pass.
void update_background_loop(std::weak_ptr<desktop::AppInner> app, BackgroundDeps deps, std::stop_token stop = {});

// Starts the loop on the thread "vocarin-update-task", neither awaited nor
// joined.
void start_update_tasks(const desktop::AppHandle& app);

// The "--update-now" install path as a blocking task of the runtime.
void start_update_now_task(const desktop::AppHandle& app);

}  // namespace vocarin::updater
