// A headless application for tests of the history and statistics bodies:
// the typed events mounted, a settings store in a temporary folder, the
// database (unless left out) with a fixed clock, optionally a clipboard,
// and the window "main" whose recorded deliveries show the events.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/headless/headless_backend.hpp"
#include "kit/desktop/running_app.hpp"
#include "lib/base/events/typed_events.hpp"
#include "lib/events/app_events.hpp"
#include "settings/store.hpp"
#include "store/tests/db_kit.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::store::testing {

class FakeClipboard : public Clipboard {
 public:
  std::expected<void, std::string> set_clipboard_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    texts_.push_back(text);
    return {};
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<std::string> texts_;
};

// What the application under test gets besides the events and settings.
struct AppParts {
  bool database = true;
  std::shared_ptr<Clipboard> clipboard = nullptr;
};

class AppWithDb : public ::testing::Test {
 protected:
  static constexpr std::int64_t kT0 = 1700000000000;

  void start(AppParts parts = {}) {
    store = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(dir / "settings.json"));
    testkit::RunningApp::Options options;
    options.setup = [this, parts](const desktop::AppHandle& app) -> std::expected<void, std::string> {
      events::EventRegistrations registrations;
      (void)events::register_app_events(registrations);
      wire::TypeRegistry types;
      events::mount_event_registry(app, registrations.collect(types));
      app.register_state(store);
      if (parts.database) app.register_state(std::make_shared<HistoryDb>(open_test_db(dir, clock)));
      if (parts.clipboard) app.register_state<Clipboard>(parts.clipboard);
      return {};
    };
    running = std::make_unique<testkit::RunningApp>(std::move(options));
    window = running->open_window("main");
    ASSERT_NE(window, nullptr);
  }

  const desktop::AppHandle& app() const { return running->app(); }

  void set_history(std::uint32_t limit, settings::HistoryRetention retention) {
    settings::Settings s = store->current();
    s.history_limit = limit;
    s.history_retention = retention;
    ASSERT_TRUE(store->save(s).has_value());
  }

  // "history-changed-event" deliveries since the last call; each must
  // carry {}.
  int history_events() {
    running->backend().drain();
    auto all = window->events();
    int count = 0;
    for (std::size_t i = seen_; i < all.size(); ++i) {
      if (all[i].name != "history-changed-event") continue;
      EXPECT_EQ(all[i].payload, "{}");
      ++count;
    }
    seen_ = all.size();
    return count;
  }

  TempDir dir;
  FixedClock clock{kT0};
  std::shared_ptr<settings::SettingsStore> store;
  std::unique_ptr<testkit::RunningApp> running;
  std::shared_ptr<desktop::headless::HeadlessWindow> window;

 private:
  std::size_t seen_ = 0;
};

}  // namespace vocarin::store::testing
