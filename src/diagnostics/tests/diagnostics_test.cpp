// The remembered errors and the report, over a headless application whose
// engine, hotkeys, clock and process memory are the test's.
#include "diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "kit/desktop/running_app.hpp"
#include "settings/changes.hpp"
#include "settings/store.hpp"
#include "shortcuts/shortcut_service_iface.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::diagnostics {
namespace {

namespace fs = std::filesystem;
using platform::clock::Instant;

// Time stands still until a test moves `ns`, so the ages in a report come out as exact numbers.
// Each call builds the Instant afresh, so a change takes effect at the next reading.
class ManualClock final : public platform::clock::Clock {
 public:
  Instant now() const override { return Instant::from_nanos(ns); }
  std::int64_t ns = 1'000'000'000;
};

// Answers the report's questions from public fields, so a test can change the engine's state
// between two reports of one running application. The other overrides are inert: they do nothing
// or return an empty success.
class Engine final : public TranscriptionService {
 public:
  EngineStatus status;
  std::optional<LoadedModelInfo> loaded;
  std::uint32_t pid = 0;
  bool blocked = false;
  EngineStatus engine_status() const override { return status; }
  std::optional<LoadedModelInfo> loaded_model_capabilities() const override { return loaded; }
  bool gpu_blocked_for_setting() const override { return blocked; }
  std::uint32_t worker_pid() const override { return pid; }
  bool busy() const override { return false; }
  void spawn_engine_setup_thread() override {}
  void spawn_unload_guard_thread() override {}
  void reload_on_model_change() override {}
  // The callback is dropped without being called, so a test that waited for it would never go on.
  void unload_engine(const desktop::AppHandle&, std::function<void(std::expected<void, std::string>)>) override {}
  bool selected_model_streams() override { return false; }
  std::expected<void, std::string> preload_selected_model() override { return {}; }
  std::expected<void, std::string> live_stream_begin(std::optional<std::string>) override { return {}; }
  std::expected<LiveText, std::string> live_stream_feed(std::vector<float>) override { return LiveText{}; }
};

// Only `error` carries data here: it is what the report shows as hotkey_error. The registering and
// capturing calls succeed at once and change nothing.
class Hotkeys final : public ShortcutService {
 public:
  std::optional<std::string> error;
  std::expected<void, std::string> register_bindings(const BindingTexts&) override { return {}; }
  std::optional<std::string> shortcut_status() const override { return error; }
  std::expected<void, std::string> start_shortcut_capture(const desktop::AppHandle&) override { return {}; }
  std::expected<void, std::string> stop_shortcut_capture(const desktop::AppHandle&) override { return {}; }
  void toggle_recording_from_tray(const desktop::AppHandle&) override {}
};

// Each test gets its own directory, clock, error list and process memory. The application does not
// run until start() is called, so errors and memory can be filled in before it.
class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the six X's in place, so it needs a writable buffer;
    // afterwards `pattern` holds the real path.
    std::string pattern = (fs::temp_directory_path() / "vocarin-diag-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // The application goes first, because the settings store it holds is backed by a file in the
    // directory deleted next.
    app.reset();
    fs::remove_all(dir);
  }

  // Starts the application with these settings and services.
  void start(settings::Settings stored, std::shared_ptr<Engine> engine = nullptr,
             std::shared_ptr<Hotkeys> hotkeys = nullptr) {
    // The directory is new, so there is no file to load yet; save() then puts the test's settings
    // in place before the application starts.
    auto store = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(dir / "settings.json"));
    ASSERT_TRUE(store->save(stored));
    testkit::RunningApp::Options options;
    // Captures by value: the setup function gets its own shared pointers, while the test keeps a
    // handle to the same objects and can change them later.
    options.setup = [=](const desktop::AppHandle& a) -> std::expected<void, std::string> {
      a.register_state(store);
      // A null service is left unregistered instead of being registered as null, so the report
      // meets an application without that record. The explicit template argument files the fake
      // under its interface type.
      if (engine) a.register_state<TranscriptionService>(engine);
      if (hotkeys) a.register_state<ShortcutService>(hotkeys);
      return {};
    };
    app = std::make_unique<testkit::RunningApp>(std::move(options));
  }

  // Needs start() to have run, since `app` is null before it. Each call builds a new report, so it
  // shows the fakes as they are at that moment.
  DiagnosticsReport report() const { return build_diagnostics_report(app->app(), errors, memory); }

  fs::path dir;
  ManualClock clock;
  // Must stay below `clock`: members are initialised in declaration order, and the list is built
  // from the clock.
  ErrorList errors{clock};
  platform::process_memory::FakeProcessMemory memory;
  std::unique_ptr<testkit::RunningApp> app;
};

TEST_F(Report, KeepsTheTwentyNewestErrorsNewestFirst) {
  // Entry i is stamped at 1 + i seconds, so the last one, 24, gets 25 s and the loop leaves the
  // clock at 26 s.
  for (int i = 0; i < 25; ++i) {
    std::string message = "ошибка " + std::to_string(i);
    errors.record("запись", message);
    message = "changed after recording";  // the list keeps its own copy
    clock.ns += 1'000'000'000;
  }
  start(settings::Settings::defaults());
  // Now is 25.5 s, so entry 24 is 0.5 s old and entry 23, stamped at 24 s, is 1.5 s old.
  clock.ns -= 500'000'000;  // an entry stamped after "now" reads 0
  const auto list = report().errors;
  // Of 25 entries the five oldest, 0 to 4, have been pushed out, which leaves 5 at the back.
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front().message, "ошибка 24");
  EXPECT_EQ(list.back().message, "ошибка 5");
  EXPECT_EQ(list.front().source, "запись");
  EXPECT_DOUBLE_EQ(list.front().seconds_ago, 0.5);
  EXPECT_DOUBLE_EQ(list[1].seconds_ago, 1.5);
  // Stamped at 25.5 s and read without moving the clock, so its age is exactly 0.
  errors.record("вставка", "later");
  EXPECT_EQ(report().errors.front().seconds_ago, 0.0);
}

// With neither the engine nor the hotkey service registered, the engine state reads "unknown" and
// their fields stay empty, while the settings and the application's own memory are still reported.
TEST_F(Report, WithoutTheEngineRecord) {
  settings::Settings stored = settings::Settings::defaults();
  stored.selected_model = "tiny";
  stored.selected_microphone = "mic-7";
  stored.compute_device = "cpu";
  stored.model_unload_timeout = settings::ModelUnloadTimeout::hour1;
  // Three and a half times 1048576 bytes; the report divides to 3.5, which a double holds exactly,
  // so plain equality is enough below.
  memory.self_bytes = 3 * 1048576 + 524288;
  start(stored);
  const auto r = report();
  EXPECT_EQ(r.app_version, "0.1.0");
  EXPECT_EQ(r.platform, "linux x86_64");
  EXPECT_EQ(r.engine_state, "unknown");
  EXPECT_EQ(r.selected_model, "tiny");
  EXPECT_EQ(r.compute_device, "cpu");
  EXPECT_EQ(r.unload_policy, "Hour1");
  EXPECT_EQ(r.microphone, "mic-7");
  EXPECT_FALSE(r.loaded_model || r.architecture || r.backend || r.device || r.worker_pid || r.worker_memory_mb ||
               r.hotkey_error);
  EXPECT_FALSE(r.gpu_blocked);
  EXPECT_EQ(r.app_memory_mb, 3.5);
  // Pins the wire form as a whole: the order of the keys, and that an empty field is written as
  // null and not left out.
  EXPECT_EQ(wire::write(r),
            R"({"app_version":"0.1.0","platform":"linux x86_64","engine_state":"unknown","selected_model":"tiny",)"
            R"("loaded_model":null,"architecture":null,"backend":null,"compute_device":"cpu","device":null,)"
            R"("gpu_blocked":false,"unload_policy":"Hour1","worker_pid":null,"app_memory_mb":3.5,)"
            R"("worker_memory_mb":null,"microphone":"mic-7","hotkey_error":null,"errors":[]})");
}

// One application serves all the cases. The fake engine is changed in place before each report, so
// an answer kept from an earlier case would show up as a mismatch.
TEST_F(Report, EngineAndWorker) {
  struct Case {
    std::string name;
    EngineStatus status;
    std::optional<LoadedModelInfo> loaded;
    std::uint32_t pid;
    std::string engine_state;
    std::optional<std::string> loaded_model;
    std::optional<std::string> device;
    std::optional<double> worker_pid;
    std::optional<double> worker_memory_mb;
  };
  // The last value is the device memory in MB. With 0 the device is shown by name alone; with 8192
  // the report adds "(8192 МБ)".
  const LoadedModelInfo cpu{"whisper", "tiny", "CPU", "AMD Ryzen", 0};
  const LoadedModelInfo gpu{"whisper", "base", "Vulkan", "Radeon", 8192};
  // The model id is shown while loading and after a failure, but not once the state is unloaded,
  // even if the status still carries one. A pid of 0 means no worker and leaves worker_pid empty.
  const std::vector<Case> cases = {
      {"loading with a model id", {EngineState::loading, "tiny", std::nullopt}, std::nullopt, 0, "loading", "tiny",
       std::nullopt, std::nullopt, std::nullopt},
      {"unloaded with a stale id", {EngineState::unloaded, "tiny", std::nullopt}, std::nullopt, 0, "unloaded",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"loaded, memory 0", {EngineState::loaded, "tiny", std::nullopt}, cpu, 4242, "loaded", "tiny", "AMD Ryzen",
       4242.0, 2.0},
      {"loaded, memory 8192", {EngineState::transcribing, "base", std::nullopt}, gpu, 4242, "transcribing", "base",
       "Radeon (8192 МБ)", 4242.0, 2.0},
      {"worker gone", {EngineState::failed, "base", "crash"}, gpu, 999, "failed", "base", "Radeon (8192 МБ)", 999.0,
       std::nullopt},
  };
  // Only this process has a known size, 2 MB. Pid 999 in the last case has none, so its pid is
  // reported but its memory is empty.
  memory.processes[4242] = 2 * 1048576;
  auto engine = std::make_shared<Engine>();
  auto hotkeys = std::make_shared<Hotkeys>();
  hotkeys->error = "Не удалось назначить «F9»: занято";
  engine->blocked = true;
  start(settings::Settings::defaults(), engine, hotkeys);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->status = c.status;
    engine->loaded = c.loaded;
    engine->pid = c.pid;
    const auto r = report();
    EXPECT_EQ(r.engine_state, c.engine_state);
    EXPECT_EQ(r.loaded_model, c.loaded_model);
    EXPECT_EQ(r.device, c.device);
    EXPECT_EQ(r.worker_pid, c.worker_pid);
    EXPECT_EQ(r.worker_memory_mb, c.worker_memory_mb);
    // The architecture depends on the loaded model's details and not on the state, so it is
    // present exactly when they are.
    EXPECT_EQ(r.architecture.has_value(), c.loaded.has_value());
    EXPECT_TRUE(r.gpu_blocked);
    EXPECT_EQ(r.hotkey_error, hotkeys->error);
    EXPECT_EQ(r.unload_policy, "Min5");
  }
  engine->loaded = gpu;
  // Joins the first two values of `gpu`, "whisper" and "base", with a space.
  EXPECT_EQ(report().architecture, "whisper base");
  EXPECT_EQ(report().backend, "Vulkan");
}

TEST(UnloadPolicy, CapitalisedVariantNames) {
  using T = settings::ModelUnloadTimeout;
  // The names are written out by hand because they are part of the report's wire text, where
  // hour1, for example, appears as "Hour1".
  const std::vector<std::pair<T, std::string>> cases = {
      {T::immediately, "Immediately"}, {T::min2, "Min2"},   {T::min5, "Min5"},  {T::min10, "Min10"},
      {T::min15, "Min15"},             {T::hour1, "Hour1"}, {T::never, "Never"},
  };
  for (const auto& [variant, name] : cases) EXPECT_EQ(unload_policy_name(variant), name);
}

// Four threads record 50 entries each, 200 in all, into one list, which must end up holding
// exactly its capacity.
TEST(ProcessList, RecordedFromManyThreads) {
  ErrorList list;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 50; ++i) list.record("модель", std::to_string(t));
    });
  }
  // Destroying a jthread joins it, so all the recording is over before the snapshot is taken.
  threads.clear();
  // The time comes from the list's own clock, the one that stamped the entries, and is read after
  // the last of them.
  const auto entries = list.snapshot(list.clock().now());
  EXPECT_EQ(entries.size(), ErrorList::kCapacity);
  for (const auto& e : entries) EXPECT_GE(e.seconds_ago, 0.0);
}

}  // namespace
}  // namespace vocarin::diagnostics
