/*
 * Runs the recurring policy and update checks from one loop on a detached thread. Each pass locks
 * a weak pointer to the application, decides whether a check is due, emits the policy status if it
 * changed and works out the next sleep. The policy check comes before the update check, and its
 * result alone decides whether an early retry is planned. The loop ends once the application is
 * gone.
 */
#include "updater/background.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/thread/thread.hpp"
#include "policy/policy_fetch.hpp"
#include "policy/policy_state.hpp"
#include "policy/requires_update.hpp"
#include "settings/store.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"

namespace vocarin::updater {

namespace {

using namespace std::chrono_literals;
using platform::clock::Duration;
using platform::clock::Instant;

constexpr Duration kFirstPass = 20s;
constexpr Duration kDay = 86400s;
constexpr Duration kRetry = 3600s;
constexpr std::int64_t kMaxSleepSeconds = 600;

bool user_allows_checks(const desktop::AppHandle& app) {
  auto store = app.find_state<settings::SettingsStore>();
  // Setup manages the store before the task starts; without it there is no
  // setting to honour, and the policy still decides.
  if (!store) return false;
  return store->current().check_updates;
}

Duration next_sleep(const desktop::AppHandle& app) {
  std::int64_t seconds = kMaxSleepSeconds;
  if (auto policy = app.find_state<PolicyState>()) {
    // Wakes one second after the policy turns, so the pass already sees the new state: 45 s left
    // give a sleep of 46 s, two hours are cut to 600 s, and zero or less gives 1 s, so the loop
    // never spins.
    if (auto s = policy->seconds_to_policy_change()) seconds = std::clamp<std::int64_t>(*s + 1, 1, kMaxSleepSeconds);
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

BackgroundDeps real_background_deps() {
  BackgroundDeps deps;
  deps.policy_check = [](const desktop::AppHandle& app) { return policy::policy_check(app); };
  // The result is dropped: a failed update check plans no retry, only a failed policy check does.
  deps.update_check = [](const desktop::AppHandle& app) { (void)update_check(app); };
  return deps;
}

void update_background_loop(std::weak_ptr<desktop::AppInner> weak, BackgroundDeps deps, std::stop_token stop) {
  deps.sleeper->sleep_for(kFirstPass);
  std::optional<Instant> last_check;
  std::optional<Instant> retry_at;
  while (!stop.stop_requested()) {
    // Declared outside the block because the strong reference must be released before the sleep;
    // otherwise this thread would keep the application alive while it waits.
    Duration sleep;
    {
      auto inner = weak.lock();
      if (!inner) return;
      const desktop::AppHandle app(inner);
      const bool check_updates = user_allows_checks(app);
      const Instant now = deps.clock->now();
      // A clock that reads earlier than the last check has not seen a day.
      const bool day_passed = last_check && now >= *last_check && now - *last_check >= kDay;
      // Passes come at least every 10 minutes, but most only refresh the status. After a failure
      // the first pass an hour or more later checks again.
      const bool due = !last_check || day_passed || (retry_at && now >= *retry_at);
      if (due) {
        // Set on failure too, so without `retry_at` a failed check would wait a whole day.
        last_check = now;
        if (deps.policy_check(app)) {
          retry_at.reset();
        } else {
          retry_at = now + kRetry;
        }
        if (check_updates || policy::policy_requires_update(app)) deps.update_check(app);
      }
      policy::emit_policy_status_if_changed(app);
      sleep = next_sleep(app);
    }
    deps.sleeper->sleep_for(sleep);
  }
}

void start_update_tasks(const desktop::AppHandle& app) {
  auto thread = platform::thread::spawn("vocarin-update-task", [weak = std::weak_ptr(app.inner())] {
    update_background_loop(weak, real_background_deps());
  });
  if (!thread) {
    // Not fatal: the application runs on without background checks.
    std::fprintf(stderr, "updater: the background task did not start: %s\n", thread.error().c_str());
    return;
  }
  thread->detach();
}

void start_update_now_task(const desktop::AppHandle& app) {
  // The task holds its own copy of the handle, since the caller's reference may be gone by the
  // time it runs.
  app.runtime().spawn_blocking([app] { update_now_task(app); });
}

}  // namespace vocarin::updater
