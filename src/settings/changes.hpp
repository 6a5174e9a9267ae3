#pragma once
// How the settings are read by the front end and how every change reaches
// the store: the bodies of get_settings, update_setting and reset_settings,
// the model selection, and `apply_settings`, the one write path.
//
// Lock order: `settings_write_lock()` first, then the store's mutex. The
// store's mutex is never held while hotkeys, the autostart entry or the
// shell change, nor while anything is emitted.

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "settings/settings.hpp"
#include "settings/store.hpp"

namespace desktop {
class AppHandle;
}

namespace vocarin::settings {

// The shell side of a settings change: the autostart entry and the tray,
// window, overlay, history, model and recorder settings. Registered as
// managed state by setup; the write path requires it.
class ShellEffects {
 public:
  virtual ~ShellEffects() = default;
  // Brings the autostart entry in line with `wanted`.
  virtual std::expected<void, std::string> sync_autostart(const desktop::AppHandle& app, bool wanted) = 0;
  // Applies a saved record to the running shell; reports nothing back.
  virtual void apply_shell_settings(const desktop::AppHandle& app, const Settings& settings) = 0;
};

// How a settings change re-registers the hotkeys: managed beside the
// shortcut service, which fills it; without it a change of the bindings
// fails with "Горячие клавиши недоступны".
struct HotkeyRebinding {
  std::function<std::expected<void, std::string>(const ShortcutBindings&)> rebind;
};

// The process-wide lock that keeps two changes from interleaving between
// reading the current record and saving the new one. Every caller of
// `apply_settings` holds it.
std::mutex& settings_write_lock();

// get_settings: a copy of the current record.
std::expected<Settings, std::string> read_settings(const SettingsStore& store);

// update_setting: replaces one member (by its exact name) of the latest
// stored record with `value_json` and applies the result.
std::expected<Settings, std::string> update_setting_impl(const desktop::AppHandle& app, SettingsStore& store,
                                                         std::string_view key, std::string_view value_json);

// reset_settings: applies the given record (the command passes the defaults).
std::expected<Settings, std::string> reset_settings_impl(const desktop::AppHandle& app, SettingsStore& store,
                                                         Settings settings);

// The model switch: sets `selected_model` on the latest record and applies it.
std::expected<Settings, std::string> store_selected_model(const desktop::AppHandle& app, SettingsStore& store,
                                                          std::string model_id);

// The write path; callers hold `settings_write_lock()`. Normalises, brings
// the hotkeys and the autostart entry in line, saves, then applies the
// shell settings. When a later step fails, the earlier ones are undone, so
// the file, the store, the hotkeys and the autostart entry never disagree.
std::expected<Settings, std::string> apply_settings(const desktop::AppHandle& app, SettingsStore& store,
                                                    Settings settings);

// A copy of the current record (the store is a required lookup).
Settings settings_snapshot(const desktop::AppHandle& app);

// A callable that returns a fresh snapshot on each call.
std::function<Settings()> settings_reader(const desktop::AppHandle& app);

}  // namespace vocarin::settings
