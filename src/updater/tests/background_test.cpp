// The background update task on virtual time: when the policy check and
// the update check run, how failures are retried, and when a turning
// policy status is emitted.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <stop_token>

#include "lib/tests/app_kit.hpp"
#include "settings/store.hpp"
#include "updater/background.hpp"

namespace {

using namespace std::chrono_literals;
using vocarin::PolicyMode;
using vocarin::PolicyStatus;
using vocarin::testing::AssembledApp;
using vocarin::testing::FakeProviders;
namespace updater = vocarin::updater;

// Virtual seconds since the task began.
double seconds(const platform::clock::TestClock& clock) {
  return std::chrono::duration<double>(clock.offset()).count();
}

// A policy that turns required at a virtual deadline, if it has one.
class TurningPolicy final : public vocarin::PolicyState {
 public:
  TurningPolicy(const platform::clock::TestClock& clock, std::optional<double> deadline)
      : clock_(clock), deadline_(deadline) {}
  PolicyStatus policy_status() const override {
    const bool required = deadline_ && seconds(clock_) >= *deadline_;
    return PolicyStatus{required ? PolicyMode::required : PolicyMode::voluntary, "2.0.0", std::nullopt};
  }
  std::expected<void, std::string> accept_policy(std::string_view, std::string_view,
                                                 std::optional<std::int64_t>) override {
    return {};
  }
  std::optional<std::int64_t> seconds_to_policy_change() const override {
    if (!deadline_ || seconds(clock_) >= *deadline_) return std::nullopt;
    return static_cast<std::int64_t>(std::floor(*deadline_ - seconds(clock_)));
  }
  std::expected<void, std::string> check_installer_digest(std::string_view, std::string_view) const override {
    return {};
  }
  std::optional<PolicyStatus> status_if_changed() override {
    PolicyStatus now = policy_status();
    std::lock_guard lock(mutex);
    if (last_ == now) return std::nullopt;
    last_ = now;
    emitted.emplace_back(seconds(clock_), now.mode);
    return now;
  }
  std::mutex mutex;
  std::vector<std::pair<double, PolicyMode>> emitted;

 private:
  const platform::clock::TestClock& clock_;
  std::optional<double> deadline_;
  std::optional<PolicyStatus> last_;
};

// Sleeps advance the virtual clock at once; `at` runs once the clock has
// passed its time, and the loop stops at the horizon.
class ScriptedSleeper final : public platform::clock::Sleeper {
 public:
  ScriptedSleeper(platform::clock::TestClock& clock, double horizon, std::stop_source stop)
      : inner_(clock), clock_(clock), horizon_(horizon), stop_(std::move(stop)) {}
  void sleep_for(platform::clock::Duration d) override {
    inner_.sleep_for(d);
    const double now = seconds(clock_);
    if (at && now >= at_time) {
      auto f = std::move(at);
      at = nullptr;
      f();
    }
    if (now >= horizon_) stop_.request_stop();
  }
  std::vector<platform::clock::Duration> requested() const { return inner_.requested(); }
  double at_time = 0;
  std::function<void()> at;

 private:
  platform::clock::TestSleeper inner_;
  platform::clock::TestClock& clock_;
  double horizon_;
  std::stop_source stop_;
};

struct Loop {
  platform::clock::TestClock clock;
  std::shared_ptr<TurningPolicy> policy;
  std::unique_ptr<AssembledApp> app;
  std::vector<double> policy_checks, update_checks;
  // Policy checks that fail, in order (then they succeed).
  int failing_policy_checks = 0;

  explicit Loop(bool check_updates, std::optional<double> deadline = std::nullopt) {
    policy = std::make_shared<TurningPolicy>(clock, deadline);
    FakeProviders fakes;
    AssembledApp::Options o;
    o.providers = fakes.providers();
    o.providers.load_policy_state = [this](const std::filesystem::path&, const std::string&, const std::string&) {
      return std::shared_ptr<vocarin::PolicyState>(policy);
    };
    o.providers.update_service = {};
    app = std::make_unique<AssembledApp>(std::move(o));
    set_check_updates(check_updates);
  }

  void set_check_updates(bool on) {
    auto store = app->app().require_state<vocarin::settings::SettingsStore>();
    auto s = store->current();
    s.check_updates = on;
    ASSERT_TRUE(store->save(s));
  }

  std::vector<platform::clock::Duration> run(double horizon, std::function<void(ScriptedSleeper&)> script = {}) {
    std::stop_source stop;
    ScriptedSleeper sleeper(clock, horizon, stop);
    if (script) script(sleeper);
    updater::BackgroundDeps deps;
    deps.clock = &clock;
    deps.sleeper = &sleeper;
    deps.policy_check = [this](const desktop::AppHandle&) -> std::expected<void, std::string> {
      policy_checks.push_back(seconds(clock));
      if (failing_policy_checks > 0) {
        --failing_policy_checks;
        return std::unexpected(std::string("error sending request: connection refused"));
      }
      return {};
    };
    deps.update_check = [this](const desktop::AppHandle&) { update_checks.push_back(seconds(clock)); };
    updater::update_background_loop(std::weak_ptr(app->app().inner()), deps, stop.get_token());
    return sleeper.requested();
  }
};

std::vector<double> rounded(const std::vector<double>& v) {
  std::vector<double> out;
  for (double x : v) out.push_back(std::round(x));
  return out;
}

TEST(UpdateBackground, FirstPassAt20SecondsThenDailyAndOnlyThePolicyWithoutConsent) {
  Loop loop(false);
  auto sleeps = loop.run(3 * 86400.0);
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 20s);
  EXPECT_EQ(sleeps[1], 600s);  // nothing pending in the policy
  EXPECT_EQ(rounded(loop.policy_checks), (std::vector<double>{20, 86420, 172820}));
  EXPECT_TRUE(loop.update_checks.empty());
}

TEST(UpdateBackground, FailuresAreRetriedHourlyUntilOneSucceedsAndUpdateChecksFollowTheSameRhythm) {
  Loop loop(true);
  loop.failing_policy_checks = 3;
  loop.run(2 * 86400.0);
  const std::vector<double> expected{20, 3620, 7220, 10820, 97220};
  EXPECT_EQ(rounded(loop.policy_checks), expected);
  // The update check runs in every due pass; its own result sets no retry.
  EXPECT_EQ(rounded(loop.update_checks), expected);
}

TEST(UpdateBackground, ConsentTurnedOnActsAtTheNextDuePass) {
  Loop loop(false);
  loop.run(2 * 86400.0, [&](ScriptedSleeper& s) {
    s.at_time = 1000;
    s.at = [&] { loop.set_check_updates(true); };
  });
  EXPECT_EQ(rounded(loop.update_checks), (std::vector<double>{86420}));
}

TEST(UpdateBackground, APassingDeadlineIsEmittedAboutASecondLaterAndTheUpdateCheckWaitsForTheDay) {
  Loop loop(false, 1020.0);
  auto sleeps = loop.run(2 * 86400.0);
  ASSERT_GE(sleeps.size(), 4u);
  EXPECT_EQ(sleeps[1], 600s);
  EXPECT_EQ(sleeps[2], 401s);  // 400 s left, plus one
  EXPECT_EQ(sleeps[3], 600s);
  ASSERT_EQ(loop.policy->emitted.size(), 2u);
  EXPECT_EQ(loop.policy->emitted[0].second, PolicyMode::voluntary);
  EXPECT_EQ(loop.policy->emitted[1].second, PolicyMode::required);
  EXPECT_EQ(std::round(loop.policy->emitted[1].first), 1021);
  // Required from then on, but the update check waits for the next due
  // pass: the first one a day after the first check (passes at 1021 + 600 k).
  EXPECT_EQ(rounded(loop.update_checks), (std::vector<double>{86821}));
}

}  // namespace
