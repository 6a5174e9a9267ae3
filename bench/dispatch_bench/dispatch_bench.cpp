// Commands through the dispatcher on the headless backend, from the call to
// its answer: a synchronous update_setting (argument reading, the settings
// write path with its save to disk, the answer), which is the time the UI
// thread stalls, and get_diagnostics.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "lib/events/app_events.hpp"
#include "desktop/headless/headless_backend.hpp"
#include "kit/desktop/running_app.hpp"
#include "lib/command_list.hpp"
#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"
#include "platform/known_folders/known_folders.hpp"
#include "shell/cli_args.hpp"
#include "updater/updates.hpp"

namespace {

namespace fs = std::filesystem;

// The application as start-up builds it, without neighbours, over a
// temporary data folder.
class BenchApp {
 public:
  BenchApp() {
    std::string pattern = (fs::temp_directory_path() / "vocarin-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    vocarin::events::EventRegistrations registrations;
    (void)vocarin::events::register_app_events(registrations);
    vocarin::commands::describe_commands(types_);
    handle_ = registrations.collect(types_);
    testkit::RunningApp::Options options;
    options.known_folders = std::make_shared<platform::known_folders::FakeKnownFolders>(dir_);
    options.invoke = vocarin::commands::invoke_handler;
    options.setup = [this](const desktop::AppHandle& app) {
      app.register_state(std::make_shared<vocarin::CliArgs>());
      app.register_state(std::make_shared<vocarin::Updates>("0.1.0"));
      return vocarin::setup_app(app, handle_, vocarin::Providers{});
    };
    app_ = std::make_unique<testkit::RunningApp>(std::move(options));
  }
  ~BenchApp() {
    app_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  desktop::CommandAnswer call(const std::string& name, nlohmann::json args) {
    return app_->backend().invoke_for_test(name, std::move(args)).get();
  }

 private:
  fs::path dir_;
  vocarin::wire::TypeRegistry types_;
  vocarin::events::EventRegistryHandle handle_;
  std::unique_ptr<testkit::RunningApp> app_;
};

BenchApp& bench_app() {
  static BenchApp app;
  return app;
}

void BM_UpdateSettingTypingWpm(benchmark::State& state) {
  auto& app = bench_app();
  int wpm = 40;
  for (auto _ : state) {
    wpm = wpm == 40 ? 41 : 40;  // every call really changes and saves
    auto answer = app.call("update_setting", {{"key", "typing_wpm"}, {"valueJson", std::to_string(wpm)}});
    if (!answer.ok) state.SkipWithError(answer.json.c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_UpdateSettingTypingWpm)->Unit(benchmark::kMicrosecond);

void BM_GetDiagnostics(benchmark::State& state) {
  auto& app = bench_app();
  for (auto _ : state) {
    auto answer = app.call("get_diagnostics", nlohmann::json::object());
    if (!answer.ok) state.SkipWithError(answer.json.c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_GetDiagnostics)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
