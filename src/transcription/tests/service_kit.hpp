// A service over the scripted fake worker: a fake model manager, settings
// the test changes, the statuses it reported, a test clock, short limits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "fake_worker/fake_worker_report.hpp"
#include "platform/clock/clock.hpp"
#include "platform/process/process.hpp"
#include "transcription/service.hpp"
#include "transcription/tests/script_models.hpp"

namespace vocarin::transcription::testing {

using namespace std::chrono_literals;

// Polls every 5 ms in real time, not on the test clock. The last check after the limit catches a
// condition that came true during the final sleep.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

inline supervisor::WorkerLimits short_limits() {
  supervisor::WorkerLimits l;
  l.startup = 20s;  // process start on a loaded machine
  l.model_load = 10s;
  l.call = 20s;
  l.shutdown = 2s;
  l.shutdown_poll = 5ms;
  l.post_kill_wait = 2s;
  l.exit_grace = 50ms;
  return l;
}

// Counts the entries of one source in the process-wide list, so compare the counts before and
// after a step instead of expecting an absolute number.
inline std::size_t diagnostics_from(std::string_view source) {
  std::size_t n = 0;
  for (const auto& e : diagnostics::error_list().snapshot(platform::clock::now()))
    if (e.source == source) ++n;
  return n;
}

// The constructor only prepares models and settings; `service` stays null until start() is called,
// so a test can still change the settings, `exe` or the models first.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    models->files["tiny"] = script.path();
    models->files["base"] = script.path();
    settings.selected_model = "tiny";
    settings.compute_device = "cpu";
  }
  ~ServiceTest() override {
    // The service goes first, while the members its callbacks use are still alive, and only then
    // can the check expect that no worker process is left.
    service.reset();
    EXPECT_TRUE(eventually([] { return platform::process::registered_children().empty(); }))
        << "a worker process was left behind";
  }

  // A script whose Load answers `load` and whose Runs answer `runs`.
  static nlohmann::json make_script(nlohmann::json runs, nlohmann::json load = nlohmann::json::object()) {
    return {{"load", load}, {"runs", runs}, {"gpu_backend", "Vulkan"}};
  }

  // Writes the script before it creates the service, so that the first worker already finds it.
  // The callbacks capture the fixture and may run on the service's threads, which is why they take
  // the mutex.
  void start(nlohmann::json runs = nlohmann::json::array(), nlohmann::json load = nlohmann::json::object()) {
    script.write(make_script(std::move(runs), std::move(load)));
    service = std::make_shared<TranscriptionServiceImpl>(
        exe, models, [this] { return read(); },
        [this](const EngineStatus& s) {
          std::lock_guard lock(mutex);
          statuses.push_back(s);
        },
        short_limits(), clock, sleeper);
  }

  // Returns a copy, so the service keeps a consistent set of settings while a test changes them.
  settings::Settings read() {
    std::lock_guard lock(mutex);
    return settings;
  }
  template <class F>
  void change(F f) {
    // `f` runs with the mutex held and must not call read(), states() or change(), which would
    // lock it again.
    std::lock_guard lock(mutex);
    f(settings);
  }
  std::vector<EngineState> states() {
    std::lock_guard lock(mutex);
    std::vector<EngineState> out;
    for (const auto& s : statuses) out.push_back(s.state);
    return out;
  }
  void clear_statuses() {
    std::lock_guard lock(mutex);
    statuses.clear();
  }
  // Load requests over all workers of the test, so a restart after a crash counts as one more.
  std::size_t loads() { return report.requests("Load").size(); }
  std::vector<nlohmann::json> runs() { return report.requests("Run"); }

  std::filesystem::path exe = testkit::fake_worker_path();
  testkit::FakeWorkerReport report;
  testkit::FakeWorkerScript script{nlohmann::json::object()};
  std::shared_ptr<ScriptModels> models = std::make_shared<ScriptModels>();
  platform::clock::TestClock clock;
  // Bound to `clock`, which therefore has to be declared before it.
  platform::clock::TestSleeper sleeper{clock};
  // Guards `settings` and `statuses`.
  std::mutex mutex;
  settings::Settings settings;
  std::vector<EngineStatus> statuses;
  std::shared_ptr<TranscriptionServiceImpl> service;
};

}  // namespace vocarin::transcription::testing
