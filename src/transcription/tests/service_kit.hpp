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

namespace vocarin::transcription::testing {

using namespace std::chrono_literals;

class ScriptModels final : public ModelManager {
 public:
  std::map<std::string, std::filesystem::path> files;
  std::vector<ModelInfo> list_models(const std::string&) override { return {}; }
  std::optional<std::filesystem::path> resolve_model_path(const std::string& id) override {
    std::lock_guard lock(mutex);
    auto it = files.find(id);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  void cancel_download(const std::string&) override {}
  const std::filesystem::path& models_folder() const override { return folder; }
  std::optional<ModelCapabilities> catalog_capabilities(const std::string&) const override { return std::nullopt; }
  void get_models(const desktop::AppHandle&,
                  std::function<void(std::expected<std::vector<ModelInfo>, std::string>)> done) override {
    done(std::vector<ModelInfo>{});
  }
  void download_model(const desktop::AppHandle&, std::string, Done done) override { done({}); }
  void download_and_select_model(const desktop::AppHandle&, std::string, Done done) override { done({}); }
  void delete_model(const desktop::AppHandle&, std::string, Done done) override { done({}); }
  std::mutex mutex;
  std::filesystem::path folder = "/nonexistent";
};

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

inline std::size_t diagnostics_from(std::string_view source) {
  std::size_t n = 0;
  for (const auto& e : diagnostics::error_list().snapshot(platform::clock::now()))
    if (e.source == source) ++n;
  return n;
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    models->files["tiny"] = script.path();
    models->files["base"] = script.path();
    settings.selected_model = "tiny";
    settings.compute_device = "cpu";
  }
  ~ServiceTest() override {
    service.reset();
    EXPECT_TRUE(eventually([] { return platform::process::registered_children().empty(); }))
        << "a worker process was left behind";
  }

  // A script whose Load answers `load` and whose Runs answer `runs`.
  static nlohmann::json make_script(nlohmann::json runs, nlohmann::json load = nlohmann::json::object()) {
    return {{"load", load}, {"runs", runs}, {"gpu_backend", "Vulkan"}};
  }

  void start(nlohmann::json runs = nlohmann::json::array(), nlohmann::json load = nlohmann::json::object()) {
    script.write(make_script(std::move(runs), std::move(load)));
    service = std::make_shared<TranscriptionServiceImpl>(
        testkit::fake_worker_path(), models, [this] { return read(); },
        [this](const EngineStatus& s) {
          std::lock_guard lock(mutex);
          statuses.push_back(s);
        },
        short_limits(), clock, sleeper);
  }

  settings::Settings read() {
    std::lock_guard lock(mutex);
    return settings;
  }
  template <class F>
  void change(F f) {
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
  std::size_t loads() { return report.requests("Load").size(); }
  std::vector<nlohmann::json> runs() { return report.requests("Run"); }

  testkit::FakeWorkerReport report;
  testkit::FakeWorkerScript script{nlohmann::json::object()};
  std::shared_ptr<ScriptModels> models = std::make_shared<ScriptModels>();
  platform::clock::TestClock clock;
  platform::clock::TestSleeper sleeper{clock};
  std::mutex mutex;
  settings::Settings settings;
  std::vector<EngineStatus> statuses;
  std::shared_ptr<TranscriptionServiceImpl> service;
};

}  // namespace vocarin::transcription::testing
