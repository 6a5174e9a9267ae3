/*
 * Turns a request to change settings into a saved record and matching hotkeys, autostart entry and
 * shell. The entry points differ only in how they build the new record; each takes the write lock
 * first and hands a whole record to apply_settings. That function does the steps that can fail
 * before the one that cannot, and keeps the previous record at hand to undo them. The error texts
 * returned here go back to the caller as they are.
 */
#include "settings/changes.hpp"

#include <format>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "settings/normalize.hpp"
#include "settings/read.hpp"

namespace vocarin::settings {

namespace {

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string parser_message(const nlohmann::json::parse_error& error) {
  std::string_view text = error.what();
  if (text.starts_with("[")) {
    if (auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace

std::mutex& settings_write_lock() {
  // The static is built on first use, which the language makes thread-safe. The mutex is not
  // recursive, so apply_settings must not lock it again under its callers.
  static std::mutex lock;
  return lock;
}

std::expected<Settings, std::string> read_settings(const SettingsStore& store) { return store.current(); }

std::expected<Settings, std::string> update_setting_impl(const desktop::AppHandle& app, SettingsStore& store,
                                                         std::string_view key, std::string_view value_json) {
  std::lock_guard write(settings_write_lock());
  // Read after the lock is taken; a copy read earlier could miss a change that another thread has
  // just saved, and saving would then drop it.
  const Settings current = store.current();
  if (key == "schema_version") return std::unexpected("Версию настроек нельзя изменить");

  nlohmann::json tree = settings_to_json_value(current);
  if (!tree.is_object()) return std::unexpected("Некорректный формат настроек");
  auto member = tree.find(key);
  // The reader skips unknown keys, so without this test a misspelt name would be reported as a
  // successful change.
  if (member == tree.end()) return std::unexpected(std::format("Неизвестная настройка: {}", key));

  nlohmann::json value;
  try {
    value = nlohmann::json::parse(value_json);
  } catch (const nlohmann::json::parse_error& error) {
    return std::unexpected(parser_message(error));
  }
  *member = std::move(value);

  // Reading the whole tree back checks the kind of the new value, while ranges are left to
  // normalisation. A value for `bindings` replaces all four hotkeys: those it leaves out get their
  // defaults, not their current texts.
  auto record = settings_from_json_value(std::move(tree));
  if (!record) return std::unexpected(std::format("Некорректное значение настройки: {}", record.error()));
  return apply_settings(app, store, std::move(*record));
}

std::expected<Settings, std::string> reset_settings_impl(const desktop::AppHandle& app, SettingsStore& store,
                                                         Settings settings) {
  std::lock_guard write(settings_write_lock());
  return apply_settings(app, store, std::move(settings));
}

std::expected<Settings, std::string> store_selected_model(const desktop::AppHandle& app, SettingsStore& store,
                                                          std::string model_id) {
  std::lock_guard write(settings_write_lock());
  Settings settings = store.current();
  settings.selected_model = std::move(model_id);
  return apply_settings(app, store, std::move(settings));
}

std::expected<Settings, std::string> apply_settings(const desktop::AppHandle& app, SettingsStore& store,
                                                    Settings settings) {
  const Settings previous = store.current();
  Settings next = normalize_settings(std::move(settings));
  const auto shell = app.require_state<ShellEffects>();
  const auto hotkeys = app.find_state<HotkeyRebinding>();

  bool rebound = false;
  // The comparison uses the normalised record, so " F9 " against a stored "F9" does not
  // re-register anything, and a missing hotkey service matters only when a binding really differs.
  if (next.bindings != previous.bindings) {
    if (!hotkeys) return std::unexpected("Горячие клавиши недоступны");
    if (auto registered = hotkeys->rebind(next.bindings); !registered)
      return std::unexpected(registered.error());
    rebound = true;
  }

  // Runs on each change, even when the flag is the same as before. On failure only the hotkeys
  // need undoing, as nothing has been saved yet.
  if (auto synced = shell->sync_autostart(app, next.autostart_enabled); !synced) {
    if (rebound) (void)hotkeys->rebind(previous.bindings);
    return std::unexpected(synced.error());
  }

  auto saved = store.save(next);
  if (!saved) {
    // Put the running program and the system back the way the file and
    // the store still describe them; errors of the undo are not reported.
    if (rebound) (void)hotkeys->rebind(previous.bindings);
    (void)shell->sync_autostart(app, previous.autostart_enabled);
    return std::unexpected(saved.error());
  }
  // Comes last because it reports no failure and so could not trigger an undo.
  shell->apply_shell_settings(app, *saved);
  return saved;
}

Settings settings_snapshot(const desktop::AppHandle& app) {
  return app.require_state<SettingsStore>()->current();
}

std::function<Settings()> settings_reader(const desktop::AppHandle& app) {
  // The handle is captured by value and the store is looked up on each call, so the reader sees
  // later changes.
  return [app] { return settings_snapshot(app); };
}

}  // namespace vocarin::settings
