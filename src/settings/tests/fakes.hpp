/*
 * Lets a test see what the settings code asked of its services and make a single call fail on
 * demand. Both recorders log a call before deciding its outcome, so failed attempts and undo calls
 * appear in the logs as well. TestApp shares ownership of the store and the recorders with the
 * application's managed state, so the test inspects the very objects the code under test reaches
 * through the handle. The logs are locked because some tests make changes from two threads.
 */
#pragma once
// Recording stand-ins for the services the settings write path calls, and
// a small application that holds them as managed state.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/headless/headless_backend.hpp"
#include "settings/changes.hpp"
#include "shortcuts/shortcut_service_iface.hpp"

namespace vocarin::settings::testing {

// Records every registration; the other hotkey operations are not used by
// the settings write path.
class RecordingHotkeys final : public ShortcutService {
 public:
  // Logs first and refuses second, so a test can tell a refused registration from one that was
  // never attempted.
  std::expected<void, std::string> register_bindings(const BindingTexts& b) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(ShortcutBindings{b.transcribe, b.cancel, b.undo, b.repeat});
    if (refusal_) {
      std::string text = std::move(*refusal_);
      // Moving the text out leaves the optional engaged; without the reset every later
      // registration would be refused too.
      refusal_.reset();
      return std::unexpected(std::move(text));
    }
    return {};
  }
  // Holds one refusal at a time: a second call before the next registration replaces the text.
  void refuse_next(std::string text) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<ShortcutBindings> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<std::string> shortcut_status() const override { return std::nullopt; }
  std::expected<void, std::string> start_shortcut_capture(const desktop::AppHandle&) override { return {}; }
  std::expected<void, std::string> stop_shortcut_capture(const desktop::AppHandle&) override { return {}; }
  void toggle_recording_from_tray(const desktop::AppHandle&) override {}

 private:
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<ShortcutBindings> calls_;
  std::optional<std::string> refusal_;
};

// Keeps autostart syncs and applied settings in separate logs, so the order within each is known
// but not the order between the two.
class RecordingShell final : public ShellEffects {
 public:
  // Stores the wanted state even when the call then fails. An undo is logged like any other sync,
  // as one more entry with the old value.
  std::expected<void, std::string> sync_autostart(const desktop::AppHandle&, bool wanted) override {
    std::lock_guard lock(mutex_);
    autostart_.push_back(wanted);
    if (failure_) {
      std::string text = std::move(*failure_);
      failure_.reset();
      return std::unexpected(std::move(text));
    }
    return {};
  }
  void apply_shell_settings(const desktop::AppHandle&, const Settings& settings) override {
    std::lock_guard lock(mutex_);
    applied_.push_back(settings);
  }
  void fail_autostart_next(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::vector<bool> autostart_calls() const {
    std::lock_guard lock(mutex_);
    return autostart_;
  }
  std::vector<Settings> applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> autostart_;
  std::vector<Settings> applied_;
  std::optional<std::string> failure_;
};

// An application over the headless backend (never run) whose managed state
// holds the store, the recording shell and, if asked, the recording hotkeys.
struct TestApp {
  // Takes the store by value and moves it into shared ownership. Throws std::runtime_error when
  // the application cannot be built, as a constructor has no result to return.
  TestApp(SettingsStore loaded, bool with_hotkeys)
      : store(std::make_shared<SettingsStore>(std::move(loaded))),
        shell(std::make_shared<RecordingShell>()),
        hotkeys(with_hotkeys ? std::make_shared<RecordingHotkeys>() : nullptr) {
    desktop::Builder builder;
    builder.backend(std::make_unique<desktop::headless::HeadlessBackend>());
    builder.manage<SettingsStore>(store);
    builder.manage<ShellEffects>(shell);
    // Without hotkeys neither service is registered, which is how a test reproduces an application
    // whose hotkeys are unavailable.
    if (hotkeys) {
      builder.manage<ShortcutService>(hotkeys);
      builder.manage<HotkeyRebinding>(shortcuts::hotkey_rebinding(hotkeys));
    }
    desktop::AppConfiguration config;
    config.product_name = "Test";
    config.identifier = "app.test";
    auto built = builder.build(std::move(config));
    if (!built) throw std::runtime_error(built.error());
    app.emplace(std::move(*built));
  }
  const desktop::AppHandle& handle() const { return app->handle(); }

  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<RecordingShell> shell;
  std::shared_ptr<RecordingHotkeys> hotkeys;
  // Optional because the application exists only after the builder has run in the constructor
  // body. Declared last, so it is destroyed before this struct gives up its own references to the
  // services.
  std::optional<desktop::App> app;
};

}  // namespace vocarin::settings::testing
