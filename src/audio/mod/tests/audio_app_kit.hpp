// A headless application for tests of the audio side: the typed events
// mounted, a settings store in a temporary folder, the window "main" whose
// deliveries show the events, and whatever audio state the test registers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "desktop/headless/headless_backend.hpp"
#include "kit/desktop/running_app.hpp"
#include "lib/base/events/typed_events.hpp"
#include "lib/events/app_events.hpp"
#include "settings/store.hpp"

namespace vocarin::audio::testing {

// Waits (bounded) until the predicate holds.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vocarin-audio-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class AudioApp {
 public:
  // `extra` registers the test's state on the main thread during setup.
  explicit AudioApp(std::function<void(const desktop::AppHandle&)> extra = {}) {
    store = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(folder.path() / "settings.json"));
    testkit::RunningApp::Options options;
    options.setup = [this, extra](const desktop::AppHandle& app) -> std::expected<void, std::string> {
      events::EventRegistrations registrations;
      (void)events::register_app_events(registrations);
      wire::TypeRegistry types;
      events::mount_event_registry(app, registrations.collect(types));
      app.register_state(store);
      if (extra) extra(app);
      return {};
    };
    running = std::make_unique<testkit::RunningApp>(std::move(options));
    window = running->open_window("main");
  }

  const desktop::AppHandle& app() const { return running->app(); }

  void change_settings(const std::function<void(settings::Settings&)>& change) {
    settings::Settings s = store->current();
    change(s);
    ASSERT_TRUE(store->save(s).has_value());
  }

  // Payloads of the named event delivered so far.
  std::vector<std::string> events(const std::string& name) const {
    running->backend().drain();
    std::vector<std::string> out;
    for (const auto& e : window->events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  TempFolder folder;
  std::shared_ptr<settings::SettingsStore> store;
  std::unique_ptr<testkit::RunningApp> running;
  std::shared_ptr<desktop::headless::HeadlessWindow> window;
};

}  // namespace vocarin::audio::testing
